/*
 * Builds the demo backend's fixed virtual process: launch_threads keys four threads by ids 1 to 4,
 * and each is made by thread(), which fills every field a node participant would report with fixed
 * demo values so the variables lists have something to show.
 */
#include "model/demo_backend.hpp"

#include <string>

namespace brambleknot::model::demo_backend {

VirtualThread thread(std::int64_t id, std::string_view task, std::string label, std::int64_t source_line) {
    VirtualThread t = make_thread(id, TaskInstanceId::from(task).value(), TaskDefinitionId::from(task).value());
    // The attempt id follows the thread id, so thread 3 gets "demo-attempt-3".
    t.task_attempt_id = "demo-attempt-" + std::to_string(id);
    // The waiting event line reads label before label is moved into the thread below.
    t.event_lines.push_back(label + ": waiting");
    t.label = std::move(label);
    t.source_line = source_line;
    t.restart_compatible = true;
    t.node = "demo-node";
    t.environment_id = "demo";
    t.vfs_checkpoint = "demo-vfs";
    return t;
}

ThreadMap launch_threads(std::string_view entry) {
    ThreadMap threads;
    threads.emplace(1, thread(1, "main", std::string(entry) + " virtual process", 12));
    threads.emplace(2, thread(2, "compile-linux", "compile linux", 42));
    threads.emplace(3, thread(3, "compile-windows", "compile windows", 52));
    threads.emplace(4, thread(4, "package-release", "package artifacts", 64));
    return threads;
}

}  // namespace brambleknot::model::demo_backend
