// The phase of the 40 ms playback turn against the arrivals of the blocks it
// takes: a turn that comes long after the blocks it plays only adds delay,
// one that comes before them conceals. The aligner sees, per unit taken, how
// long its packet had waited or how late it came. Every second it asks for
// the next turn to come earlier when every packet waited more than a guard
// (4 ms and a quarter of how far the waits spread), or a little later when
// one came late (the jitter buffer conceals a late unit and moves its own
// delay in whole units). Plain logic, one thread.
#pragma once

#include <climits>

namespace parla::viewlib {

class TurnAligner {
  public:
    static constexpr int kWindowTurns = 25;
    static constexpr int kFirstWindowTurns = 8;
    static constexpr int kGuardMs = 4;
    static constexpr int kSlackMs = 2;
    static constexpr int kMaxEarlierMs = 20;
    static constexpr int kMaxLaterMs = 5;

    // A unit whose packet had waited waitMs (>= 0) when its turn took it.
    void onTime(int waitMs);
    // A unit whose packet came lateMs after the turn that wanted it.
    void late(int lateMs);
    // Once per turn: how many ms earlier (> 0) or later (< 0) the next turn
    // should come; 0 for no change.
    int turn();

  private:
    void restart();
    int turns_ = 0;
    int samples_ = 0;
    int minWait_ = INT_MAX;
    int maxWait_ = 0;
    int maxLate_ = 0;
    bool started_ = false;
};

}  // namespace parla::viewlib
