#include "runtime_client/held_epochs.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "runtime_client/launch.hpp"
#include "runtime_client/runtime_client.hpp"

namespace brambleknot::runtime_client {

// -- the record

bool HeldEpochs::enter(std::uint64_t epoch, Role role) {
    std::lock_guard hold(mutex_);
    highest_ = std::max(highest_, epoch);
    epochs_[epoch] = closed_ ? Role::Releasing : role;
    changed_.notify_all();
    return !closed_;
}

std::optional<bool> HeldEpochs::enter_if_absent(std::uint64_t epoch, Role role) {
    std::lock_guard hold(mutex_);
    if (epochs_.contains(epoch)) return std::nullopt;
    highest_ = std::max(highest_, epoch);
    epochs_[epoch] = closed_ ? Role::Releasing : role;
    changed_.notify_all();
    return !closed_;
}

void HeldEpochs::assign(std::uint64_t epoch, Role role) {
    std::lock_guard hold(mutex_);
    if (auto found = epochs_.find(epoch); found != epochs_.end()) found->second = role;
}

std::vector<std::uint64_t> HeldEpochs::reassign(std::initializer_list<Role> from, Role to) {
    std::lock_guard hold(mutex_);
    std::vector<std::uint64_t> moved;
    for (auto& [epoch, role] : epochs_) {
        if (std::ranges::find(from, role) == from.end()) continue;
        role = to;
        moved.push_back(epoch);
    }
    return moved;
}

void HeldEpochs::released(std::uint64_t epoch) {
    std::lock_guard hold(mutex_);
    epochs_.erase(epoch);
    changed_.notify_all();
}

std::optional<HeldEpochs::Role> HeldEpochs::role(std::uint64_t epoch) const {
    std::lock_guard hold(mutex_);
    if (auto found = epochs_.find(epoch); found != epochs_.end()) return found->second;
    return std::nullopt;
}

std::vector<std::uint64_t> HeldEpochs::epochs() const {
    std::lock_guard hold(mutex_);
    std::vector<std::uint64_t> held;
    held.reserve(epochs_.size());
    for (const auto& [epoch, role] : epochs_) held.push_back(epoch);
    return held;
}

std::uint64_t HeldEpochs::highest() const {
    std::lock_guard hold(mutex_);
    return highest_;
}

bool HeldEpochs::empty() const {
    std::lock_guard hold(mutex_);
    return epochs_.empty();
}

void HeldEpochs::set_floor(std::uint64_t epoch) {
    std::lock_guard hold(mutex_);
    floor_ = epoch;
}

std::uint64_t HeldEpochs::floor() const {
    std::lock_guard hold(mutex_);
    return floor_;
}

void HeldEpochs::note_hit(std::uint64_t epoch) {
    std::lock_guard hold(mutex_);
    highest_hit_ = std::max(highest_hit_, epoch);
}

std::uint64_t HeldEpochs::highest_hit() const {
    std::lock_guard hold(mutex_);
    return highest_hit_;
}

void HeldEpochs::start_afresh(std::uint64_t floor) {
    std::lock_guard hold(mutex_);
    floor_ = floor;
    highest_hit_ = 0;
}

void HeldEpochs::note_probes_armed() {
    std::lock_guard hold(mutex_);
    probes_ = true;
    ever_armed_ = true;
}

void HeldEpochs::note_probes_cleared() {
    std::lock_guard hold(mutex_);
    probes_ = false;
}

bool HeldEpochs::may_hold_probes() const {
    std::lock_guard hold(mutex_);
    return probes_;
}

bool HeldEpochs::ever_armed_probes() const {
    std::lock_guard hold(mutex_);
    return ever_armed_;
}

std::uint64_t HeldEpochs::issue_probe_update() {
    std::lock_guard hold(mutex_);
    return probe_updates_issued_++;
}

HeldEpochs::ProbeTurn::ProbeTurn(HeldEpochs* record, std::uint64_t ticket) : record_(record), ticket_(ticket) {
    if (record_ == nullptr) return;
    std::unique_lock hold(record_->mutex_);
    record_->changed_.wait(hold, [&] { return record_->probe_updates_sent_ == ticket_; });
}

HeldEpochs::ProbeTurn::~ProbeTurn() {
    if (record_ == nullptr) return;
    std::lock_guard hold(record_->mutex_);
    record_->probe_updates_sent_ = ticket_ + 1;
    record_->changed_.notify_all();
}

HeldEpochs::Opening::Opening(HeldEpochs* record) : record_(record) {
    if (record_ == nullptr) return;
    std::lock_guard hold(record_->mutex_);
    ++record_->openings_;
    too_late_ = record_->closed_;
}

HeldEpochs::Opening::~Opening() {
    if (record_ == nullptr) return;
    std::lock_guard hold(record_->mutex_);
    --record_->openings_;
    record_->changed_.notify_all();
}

void HeldEpochs::close() {
    std::lock_guard hold(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool HeldEpochs::wait_for_openings(Clock::time_point deadline) const {
    std::unique_lock hold(mutex_);
    return changed_.wait_until(hold, deadline, [&] { return openings_ == 0; });
}

bool HeldEpochs::wait_until_drained(Clock::time_point deadline) const {
    std::unique_lock hold(mutex_);
    return changed_.wait_until(hold, deadline, [&] { return openings_ == 0 && epochs_.empty(); });
}

// -- releasing

Status resume_held_epoch(const AdapterState& state, std::uint64_t epoch) {
    Result<DebugEpochResponse> resumed = resume_debug_epoch(state, epoch);
    if (resumed || is_inactive_epoch_error(resumed.error(), epoch, state)) return {};
    return fail(std::move(resumed.error()));
}

Result<std::optional<std::uint64_t>> newest_hit_epoch(const AdapterState& state) {
    Result<Json> breakpoints =
        coordinator_request(normalize_coordinator_endpoint(state.coordinator_endpoint),
                            client_user_request(state, coordinator_payload(state, "inspect_debug_breakpoints", true)));
    if (!breakpoints) return fail(std::move(breakpoints.error()));
    return uint_member(*breakpoints, "hit_epoch");
}

Status release_held_epoch(const AdapterState& state, HeldEpochs& held, std::uint64_t epoch) {
    Status resumed = resume_held_epoch(state, epoch);
    if (resumed) {
        held.released(epoch);
    } else {
        held.assign(epoch, HeldEpochs::Role::Idle);
    }
    return resumed;
}

std::vector<std::uint64_t> unresumed_epochs_below(const AdapterState& state, std::uint64_t floor, std::uint64_t hit,
                                                  bool include_hit, bool freezing) {
    const std::uint64_t below = hit > kEarlierHitScan ? hit - kEarlierHitScan : 0;
    const std::uint64_t lowest = std::max(floor + 1, below);
    const std::uint64_t last = include_hit ? hit : hit - 1;
    const std::string endpoint = normalize_coordinator_endpoint(state.coordinator_endpoint);
    std::vector<std::uint64_t> found;
    for (std::uint64_t epoch = lowest; epoch <= last && epoch != 0; ++epoch) {
        Json payload = coordinator_payload(state, "inspect_debug_epoch", true);
        payload["epoch"] = epoch;
        Result<Json> status = coordinator_request(endpoint, client_user_request(state, std::move(payload)));
        if (!status) {
            if (freezing) found.push_back(epoch);
            continue;
        }
        if (bool_member(*status, "fully_resumed") == true) continue;
        const bool frozen =
            bool_member(*status, "fully_frozen") == true || bool_member(*status, "partially_frozen") == true;
        if (frozen || (freezing && bool_member(*status, "failed") != true)) found.push_back(epoch);
    }
    return found;
}

namespace {

// Resumes one epoch of a closed record; it leaves the record when the coordinator took it.
void release_one(const AdapterState& state, HeldEpochs& held, std::uint64_t epoch) {
    try {
        (void)release_held_epoch(state, held, epoch);
    } catch (const std::exception&) {
        // Best effort: the epoch stays, and the wait for the record to drain ends at its bound.
    }
}

// How long the release of a session waits before it asks a coordinator that refused again.
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Waits a retry pause, cut short by the deadline; false once the deadline has come.
bool pause_before_retry(HeldEpochs::Clock::time_point deadline) {
    const auto now = HeldEpochs::Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<HeldEpochs::Clock::duration>(kRetryPause, deadline - now));
    return true;
}

// Resumes every epoch still held, again after a short pause for those the coordinator refused
// (a coordinator may refuse once), until none is left or the deadline has come.
void release_all_held(const AdapterState& state, HeldEpochs& held, HeldEpochs::Clock::time_point deadline) {
    for (;;) {
        for (const std::uint64_t epoch : held.epochs()) release_one(state, held, epoch);
        const auto now = HeldEpochs::Clock::now();
        if (now >= deadline || held.wait_until_drained(std::min(deadline, now + kRetryPause))) return;
    }
}

}  // namespace

void release_session_hold(const AdapterState& state, HeldEpochs& held, HeldEpochs::Clock::time_point deadline) {
    (void)held.wait_for_openings(deadline);
    if (held.may_hold_probes()) {
        // No probe may freeze the process again once it is let go.
        AdapterState cleared = state;
        cleared.verified_breakpoint_lines.clear();
        try {
            Status done = set_services_debug_breakpoints(cleared);
            while (!done && !done.error().is_unreachable() && pause_before_retry(deadline)) {
                done = set_services_debug_breakpoints(cleared);
            }
            if (done) held.note_probes_cleared();
        } catch (const std::exception&) {
        }
    }
    release_all_held(state, held, deadline);
    if (held.ever_armed_probes()) {
        // A hit that came after the last look of an observer, or while none ran, was never read:
        // the coordinator's newest hit, and what is still frozen or freezing below it.
        try {
            Result<std::optional<std::uint64_t>> newest = newest_hit_epoch(state);
            // A coordinator may fail one answer: it is asked again, now and then, until the deadline.
            while (!newest && !newest.error().is_unreachable() && pause_before_retry(deadline)) {
                newest = newest_hit_epoch(state);
            }
            // Hits in one instant open several epochs, and the newest may be one the session
            // read while those below it were not; a pause may have opened a newer one since:
            // everything the session may have caused above its floor is looked at.
            const std::uint64_t floor = held.floor();
            const std::optional<std::uint64_t> hit = newest ? *newest : std::nullopt;
            if (hit && *hit > floor) {
                for (const std::uint64_t epoch : unresumed_epochs_below(state, floor, *hit, true, true)) {
                    held.enter(epoch, HeldEpochs::Role::Releasing);
                }
            }
        } catch (const std::exception&) {
        }
        release_all_held(state, held, deadline);
    }
    (void)held.wait_until_drained(deadline);
}

}  // namespace brambleknot::runtime_client
