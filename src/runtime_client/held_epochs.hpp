// What one debugging session holds out on its coordinator: every debug epoch it has opened or
// learned of and not yet seen resumed, and whether it may have armed probes there. The loop and
// every worker of the session share one record; it is the only place that knows what is held,
// so showing an epoch, handing it to a worker or a result going stale never loses one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::runtime_client {

using model::AdapterState;

// The record. An epoch enters the moment its number is read, on whatever thread reads it, and
// leaves only once its resume is confirmed or the coordinator answers that it is not active.
// Once the session is over the record is closed: an epoch a worker still enters then is that
// worker's to resume at once.
class HeldEpochs {
public:
    // What the session is doing with an epoch it holds.
    enum class Role {
        // A worker is freezing or reading it; the worker's result tells the loop what it became.
        Working,
        // The stop the editor is shown.
        Shown,
        // A hit left for an observer to report.
        Awaiting,
        // Nobody will show it: resumed at the next `continue`, or when the session ends.
        Idle,
        // A resume is under way.
        Releasing,
    };

    using Clock = std::chrono::steady_clock;

    HeldEpochs() = default;
    HeldEpochs(const HeldEpochs&) = delete;
    HeldEpochs& operator=(const HeldEpochs&) = delete;

    // Enters the epoch with `role`, or gives an epoch already in the record that role. False
    // once the record is closed: the epoch is then in as Releasing, for the caller to resume it
    // and report it `released`.
    bool enter(std::uint64_t epoch, Role role);
    // Enters the epoch with `role` only when it is not in the record yet: nothing when it was,
    // else what `enter` returns.
    std::optional<bool> enter_if_absent(std::uint64_t epoch, Role role);
    // Gives an epoch in the record another role; nothing when it is not in.
    void assign(std::uint64_t epoch, Role role);
    // Gives every epoch of the roles `from` the role `to`; returns them, lowest first.
    std::vector<std::uint64_t> reassign(std::initializer_list<Role> from, Role to);
    // The resume of the epoch is confirmed: it leaves the record.
    void released(std::uint64_t epoch);

    std::optional<Role> role(std::uint64_t epoch) const;
    // Every epoch in the record, lowest first.
    std::vector<std::uint64_t> epochs() const;
    // The highest epoch the record ever held (0 when none).
    std::uint64_t highest() const;
    bool empty() const;

    // The epoch the process was known to be at when the session took it on (its launch or attach):
    // what lies at or below it is not the session's to let go unless the record holds it.
    void set_floor(std::uint64_t epoch);
    std::uint64_t floor() const;
    // Hits: the highest epoch the session has read as a probe hit. A hit above it, and above the
    // floor, is one nobody has read yet, whatever pauses opened since; a relaunched process starts
    // both afresh.
    void note_hit(std::uint64_t epoch);
    std::uint64_t highest_hit() const;
    void start_afresh(std::uint64_t floor);

    // Probes: noted before an update that arms any is sent, so that the end clears them even
    // when the answer never came back; cleared once an update that arms none is answered. A
    // session that ever armed one may have been hit where nobody read it.
    void note_probes_armed();
    void note_probes_cleared();
    bool may_hold_probes() const;
    bool ever_armed_probes() const;

    // Probe updates reach the coordinator one at a time, in the order they were issued, so the
    // last one the editor asked for is the one that stays: a ticket is issued when the update is
    // started, and its turn comes once every update issued before it has been sent.
    std::uint64_t issue_probe_update();
    class ProbeTurn {
    public:
        ProbeTurn(HeldEpochs* record, std::uint64_t ticket);
        ~ProbeTurn();
        ProbeTurn(const ProbeTurn&) = delete;
        ProbeTurn& operator=(const ProbeTurn&) = delete;

    private:
        HeldEpochs* record_;
        std::uint64_t ticket_;
    };

    // A request under way that may open an epoch or arm probes; the end of the session waits
    // for it before it releases what the session holds. Without a record it counts nothing.
    // An opening made once the record is closed is too late: its request must not be sent.
    class Opening {
    public:
        explicit Opening(HeldEpochs* record);
        ~Opening();
        Opening(Opening&& other) noexcept
            : record_(std::exchange(other.record_, nullptr)), too_late_(other.too_late_) {}
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;
        Opening& operator=(Opening&&) = delete;

        // The session was over before this opening: nothing may be opened or armed for it.
        bool too_late() const { return too_late_; }

    private:
        HeldEpochs* record_;
        bool too_late_ = false;
    };
    // Ends the session's hold: later entries are their enterer's to resume.
    void close();
    // Waits until no opening is under way; false when `deadline` came first.
    bool wait_for_openings(Clock::time_point deadline) const;
    // Waits until no opening is under way and no epoch is held; false when `deadline` came first.
    bool wait_until_drained(Clock::time_point deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::uint64_t, Role> epochs_;
    std::uint64_t highest_ = 0;
    std::uint64_t floor_ = 0;
    std::uint64_t highest_hit_ = 0;
    int openings_ = 0;
    bool probes_ = false;
    std::uint64_t probe_updates_issued_ = 0;
    std::uint64_t probe_updates_sent_ = 0;
    bool ever_armed_ = false;
    bool closed_ = false;
};

// Resumes one epoch, best effort, without waiting for its participants: nothing when the
// coordinator took the resume or no longer holds the epoch, else the error.
Status resume_held_epoch(const AdapterState& state, std::uint64_t epoch);
// The same for an epoch of the record: it leaves the record when the resume is taken, and stays
// in it, idle, when the coordinator refused (for the next `continue` or the end to resume).
Status release_held_epoch(const AdapterState& state, HeldEpochs& held, std::uint64_t epoch);

// The coordinator's newest probe hit in the process ("hit_epoch"): none when it names none, or an
// error.
Result<std::optional<std::uint64_t>> newest_hit_epoch(const AdapterState& state);

// How far below a hit the scans for hits nobody was told of reach.
inline constexpr std::uint64_t kEarlierHitScan = 64;

// The epochs above `floor`, among the `kEarlierHitScan` below `hit` (and, when `include_hit`,
// `hit` itself), that the coordinator shows not yet resumed: frozen, or, with `freezing`, still
// freezing or of a status that could not be read (else such an epoch is passed over).
std::vector<std::uint64_t> unresumed_epochs_below(const AdapterState& state, std::uint64_t floor, std::uint64_t hit,
                                                  bool include_hit, bool freezing);

// Everything a session held, released once the session is over, best effort, on the calling
// thread: waits for the openings under way, clears the probes it may have armed, resumes every
// epoch in the record (again, now and then, those the coordinator refused), then the hits nobody
// read (the coordinator's newest, and what between it and the record's floor is still frozen or
// freezing), and waits until the record has drained. `deadline` bounds all of it. The record
// must be closed.
void release_session_hold(const AdapterState& state, HeldEpochs& held, HeldEpochs::Clock::time_point deadline);

}  // namespace brambleknot::runtime_client
