// The sample task program of the demo session: an entry task that spawns three tasks.
use brambleknot::prelude::*;

#[brambleknot::main]
pub async fn build_main() {
    let snapshot = brambleknot::source::prepare_source_snapshot();
    let linux = brambleknot::spawn::task(compile_linux).name("compile linux");
    let windows = brambleknot::spawn::async_task(compile_windows, windows_env());
    let package = brambleknot::spawn::task_with_arg(package_task, package_release);
    let linux_thread = linux.virtual_thread_id();
    let linux_artifact = linux.join();
    let release = package.join();
    publish(snapshot, linux_thread, linux_artifact, windows.join(), release);
}

// Where the Windows build runs.
fn windows_env() -> Env {
    env!("windows")
}

// Records what the build produced.
fn publish(
    snapshot: SourceSnapshot,
    linux_thread: u64,
    linux: Artifact,
    windows: Artifact,
    release: Artifact,
) {
    println!("{snapshot:?} {linux_thread} {linux:?} {windows:?} {release:?}");
}

// The command every compile task runs.
fn cargo_test() -> Command {
    Command::new("cargo").args(["test", "--quiet"])
}

#[brambleknot::task]
pub fn compile_linux() -> Artifact {
    let command = cargo_test();
    let target = "x86_64-unknown-linux-gnu";
    println!("building for {target}");
    let output = command.arg("--target").arg(target).run();
    output.artifact("app.tar.zst")
}

// Windows builds share the Linux command line.
#[brambleknot::task]
pub fn compile_windows() -> Artifact {
    let command = cargo_test();
    let output = command.arg("--target").arg("x86_64-pc-windows-msvc").run();
    output.artifact("app.zip")
}

// Packs both builds into one release archive.
#[brambleknot::task(name = "package-release")]
pub fn package_release(linux: Artifact, windows: Artifact) -> Artifact {
    let mut archive = Archive::new("release.tar.zst");
    archive.add(linux);
    archive.add(windows);
    let (size, digest) = archive.finish();
    println!("release {size} bytes, {digest}");
    let release = archive.artifact();
    release
}
