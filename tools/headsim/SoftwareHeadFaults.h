#pragma once

#include <QByteArray>
#include <optional>

// Faults a software head puts on its answers, set at run time. Each count covers that many of
// the next answers; the delay holds every answer until it is changed back to 0.
class SoftwareHeadFaults {
public:
    // Bytes without DLE, so they never form a marker: a reader that hunts for DLE STX skips them.
    static const QByteArray Noise;
    static const QByteArray ResetAnnouncement;

    void dropNext(int count) { drops = count; }
    void corruptNext(int count) { corrupts = count; }
    void nakNext(int count) { naks = count; }
    void incompleteNext(int count) { incompletes = count; }
    void noiseBeforeNext(int count) { noisy = count; }
    void setDelayMs(int ms) { delay = ms; }
    int delayMs() const { return delay; }

    // The bytes to put on the wire for a reply payload, or nothing when the answer is dropped.
    // Drop wins over the others; NAK and the 0xFE packet replace the payload; a bad checksum
    // and noise shape the frame.
    std::optional<QByteArray> shape(const QByteArray& reply);

    // A frame of the payload whose checksum is off by one bit.
    static QByteArray frameWithBadChecksum(const QByteArray& payload);

private:
    static bool take(int& count);
    QByteArray replacePayload(const QByteArray& reply);

    int drops = 0;
    int corrupts = 0;
    int naks = 0;
    int incompletes = 0;
    int noisy = 0;
    int delay = 0;
};
