// The input side of the adapter: the reader thread that frames standard input into requests,
// the termination signals, and the standard descriptors the process starts with.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "dap/channel.hpp"
#include "dap/dap_protocol.hpp"

namespace brambleknot::dap {

// Starts the thread that frames `source` (standard input by default) and posts each message.
Status spawn_input_reader(EventSender sender,
                          std::unique_ptr<ByteSource> source = std::make_unique<FdSource>(0));

// Posts `SignalReceived` for each SIGTERM, SIGINT or SIGHUP. A signal ignored when the adapter
// started (as under nohup) stays ignored.
Status watch_termination_signals(EventSender sender);

// Moves the DAP stream to a private close-on-exec descriptor and points descriptor 1 at
// /dev/null. Returns -1 when standard output was closed: every write then fails.
int take_standard_output();

// A closed standard output then shows as a failed write. Ignored dispositions survive exec, so
// whoever starts a child process restores SIGPIPE's default for it.
void ignore_broken_pipes();

// Ends the process by the signal, with its default disposition.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace brambleknot::dap
