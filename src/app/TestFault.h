#pragma once

// For the tests of the bug reports only: the environment variable TARN_TEST_FAULT makes the
// program fail on purpose shortly after start, since nothing real fails on request.
//   exception  an event handler throws an error that nothing handles
//   segv       the process receives SIGSEGV
//   abort      the process aborts (SIGABRT)
// Without the variable nothing happens.
void armTestFault();
