#pragma once

// Every rule that counts minutes or seconds asks this clock, so tests can move time by hand.
// Times are date-times counted in days since 30 December 1899 (one minute is 1/1440 day).
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;

    static const Clock& current();
    // Replaces the process clock; nullptr goes back to the system clock. The caller keeps
    // ownership.
    static void install(const Clock* clock);
};

class SystemClock : public Clock {
public:
    double now() const override;
};

// A clock that only moves when told to; used by tests and benchmarks.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start);
    double now() const override { return time; }
    void set(double days) { time = days; }
    void advanceSeconds(double seconds);
    void advanceMinutes(double minutes) { advanceSeconds(minutes * 60.0); }

private:
    double time;
};
