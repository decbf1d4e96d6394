// Test helper: the event loop's state with a writer into a scratch file and a channel, so a
// test feeds requests and worker results one at a time and reads back every message written.
// The writer hides the state's session secret from the first event on, as the loop's writer does
// once an earlier event has put the secret into the state.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dap/adapter.hpp"
#include "dap/worker_results.hpp"

namespace brambleknot::testing {

class LoopHarness {
public:
    LoopHarness() : file_(std::tmpfile()), writer_(::fileno(file_)), channel_(dap::make_event_channel()) {}
    ~LoopHarness() {
        channel_.second.close();
        std::fclose(file_);
    }
    LoopHarness(const LoopHarness&) = delete;
    LoopHarness& operator=(const LoopHarness&) = delete;

    // Dispatches one request; returns every message written for it.
    std::vector<Json> request(const std::string& command, Json arguments = Json::object()) {
        Json message = Json::object();
        message["arguments"] = std::move(arguments);
        message["command"] = command;
        message["seq"] = ++request_seq_;
        message["type"] = "request";
        writer_.hide_secret(loop.state.session_secret);
        dap::LoopContext context(loop, writer_, channel_.first);
        dap::dispatch_request(context, message);
        loop_error = context.loop_error();
        return take_messages();
    }

    // Dispatches one request that a worker answers (a restart), then applies the first result of
    // kind T it posts; returns every message written for both.
    template <class T>
    std::vector<Json> request_answered_by(const std::string& command, Json arguments = Json::object()) {
        std::vector<Json> messages = request(command, std::move(arguments));
        if (loop_error) return messages;
        std::optional<T> result = next_posted_of<T>();
        EXPECT_TRUE(result) << command << " was never answered by its worker";
        if (!result) return messages;
        for (Json& message : deliver(std::move(*result))) messages.push_back(std::move(message));
        return messages;
    }

    // Applies one worker result as the loop does; returns every message written for it.
    std::vector<Json> deliver(dap::AdapterEvent event) {
        writer_.hide_secret(loop.state.session_secret);
        dap::LoopContext context(loop, writer_, channel_.first);
        dap::handle_worker_result(context, event);
        loop_error = context.loop_error();
        return take_messages();
    }

    // The next event a worker posts, waited for up to `bound` (none: nothing came).
    std::optional<dap::AdapterEvent> next_posted(std::chrono::seconds bound = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            if (auto event = channel_.second.try_receive()) return event;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd wait{channel_.second.wake_descriptor(), POLLIN, 0};
            ::poll(&wait, 1, static_cast<int>(left.count()));
        }
    }

    // The next posted event of kind T, skipping others (an observer's result, say).
    template <class T>
    std::optional<T> next_posted_of() {
        while (auto event = next_posted()) {
            if (auto* found = std::get_if<T>(&*event)) return std::move(*found);
        }
        return std::nullopt;
    }

    const dap::EventSender& sender() const { return channel_.first; }

    dap::LoopState loop;
    std::optional<Error> loop_error;

private:
    std::vector<Json> take_messages() {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(offset_ + all.size()))) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        offset_ += all.size();
        std::vector<Json> messages;
        std::size_t at = 0;
        while (at < all.size()) {
            const std::size_t blank = all.find("\r\n\r\n", at);
            const std::size_t length = std::stoul(all.substr(at + 16, blank - at - 16));
            messages.push_back(parse_json(std::string_view(all).substr(blank + 4, length)).value());
            at = blank + 4 + length;
        }
        return messages;
    }

    std::FILE* file_;
    dap::DapWriter writer_;
    std::pair<dap::EventSender, dap::EventReceiver> channel_;
    std::size_t offset_ = 0;
    std::int64_t request_seq_ = 0;
};

// The status and the notes of the state as the editor is shown them: the result of `evaluate
// command_status`, then "ID: NOTE" for every note row ("line_N" of "Recent Output") of every thread.
inline std::vector<std::string> shown_status_and_notes(LoopHarness& harness) {
    std::vector<std::string> shown;
    const std::vector<Json> evaluated = harness.request("evaluate", {{"expression", "command_status"}});
    shown.push_back(evaluated.at(0).at("body").at("result").get<std::string>());
    std::vector<std::pair<std::int64_t, std::int64_t>> references;
    for (const auto& [id, thread] : harness.loop.state.threads) references.emplace_back(id, thread.recent_output_reference);
    for (const auto& [id, reference] : references) {
        const std::vector<Json> listed = harness.request("variables", {{"variablesReference", reference}});
        for (const Json& row : listed.at(0).at("body").at("variables")) {
            if (row.at("name").get<std::string>().starts_with("line_")) {
                shown.push_back(std::to_string(id) + ": " + row.at("value").get<std::string>());
            }
        }
    }
    return shown;
}

// "response:true", "response:false", or the event's name, per message.
inline std::vector<std::string> message_kinds(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const Json& message : messages) {
        out.push_back(message.at("type") == "response" ? "response:" + to_compact(message.at("success"))
                                                       : message.at("event").get<std::string>());
    }
    return out;
}

}  // namespace brambleknot::testing
