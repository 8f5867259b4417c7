/*
 * The server's head link factory returns a null pointer here.
 */
#include "link/HeadLink.h"
#include "server/TformServer.h"

std::unique_ptr<HeadLink> TformServer::makeHeadLink() { return nullptr; }
