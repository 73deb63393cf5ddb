// The log export as the overlay runs it: one export thread at a time, its result taken once per
// frame into the connection log, the export file's path on the clipboard.

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "shared/overlay.hpp"

namespace shared::overlay {

namespace {

// Without a connection driver there is no connection log, and the text is dropped.
void append_line(core::Session& session, std::string text) {
    if (core::ConnectionDriver* d = session.connection_driver()) core::log_string(*d, std::move(text));
}

void report_failure(core::Session& session, const std::string& error) {
    ks_base::log::error(kLogTarget, "Client log export failed: {}", error);
    append_line(session, fmt::format("Client log export FAILED: {}", error));
}

// A set `export_result` marks a running export: it is filled here and emptied by poll_export, so a
// second request is refused until the first result has been taken.
void start_export(Overlay& o, core::Session& session) {
    if (o.export_result) {
        append_line(session, "Log export already in progress...");
        return;
    }
    // A routine with no `log_file` function counts the same as one that returns no path.
    std::optional<std::filesystem::path> log_file = o.export_routine.log_file ? o.export_routine.log_file() : std::nullopt;
    if (!log_file) {
        append_line(session, "File logging is off this session, so there is no client log to export.");
        return;
    }
    append_line(session, "Exporting client log...");
    // The thread reads the file: every line written so far must be on disk.
    ks_base::log::flush();
    std::string stamp = log_export::export_stamp(std::chrono::system_clock::now());
    try {
        o.export_result = o.export_routine.spawn(std::move(*log_file), std::move(stamp));
    } catch (const std::system_error&) {
        // An optional export that cannot start must not take the overlay and the task down with it.
        o.export_result.reset();
        // With the result empty again, the next request can try afresh.
        report_failure(session, "failed to spawn thread");
    }
}

void poll_export(Overlay& o, core::Session& session) {
    if (!o.export_result) return;
    // `Empty` means the thread is still at work, so the next poll asks again. Any other receive
    // error means no result will come, and it becomes a failure below.
    auto received = o.export_result->try_recv();
    if (!received && received.error() == tessary_rs::client::oneshot::RecvError::Empty) return;
    // Emptied before the outcome is reported, so success and failure alike leave the way open for
    // a new export.
    o.export_result.reset();

    log_export::LogExportResult result =
        received ? std::move(*received) : log_export::LogExportResult(std::unexpected("the export thread stopped"));
    if (!result) {
        report_failure(session, result.error());
        return;
    }
    const std::string path = result->path.string();
    // Bytes to units of 1048576: a size of 5767168 gives 5.5, printed as "5.5 MB".
    const double mib = static_cast<double>(result->size) / 1048576.0;
    const char* trimmed = result->trimmed ? ", long sessions trimmed" : "";
    // The path is in the line either way; only the wording depends on whether the clipboard took
    // it.
    if (clipboard_set(path)) {
        append_line(session, fmt::format("Client log exported ({:.1f} MB{}). Attach this file to your bug report -- the "
                                         "path is on your clipboard: {}",
                                         mib, trimmed, path));
    } else {
        append_line(session, fmt::format("Client log exported ({:.1f} MB{}). Attach this file to your bug report -- copy "
                                         "the path from here: {}",
                                         mib, trimmed, path));
    }
}

}  // namespace

Overlay::ExportRoutine Overlay::standard_export_routine() {
    return ExportRoutine{
        .log_file = [] { return log_file_path(); },
        .spawn = [](log_export::Path file, std::string stamp) { return log_export::spawn(std::move(file), std::move(stamp)); },
    };
}

// A hook, when set, replaces the whole start, including the check for an export under way.
void start_log_export(Overlay& o, core::Session& session) {
    if (o.hooks.start_log_export) o.hooks.start_log_export(o, session);
    else start_export(o, session);
}

// Tested apart from the start hook: with only one of the two set, the other half still works on
// `export_result`.
void poll_log_export(Overlay& o, core::Session& session) {
    if (o.hooks.poll_log_export) o.hooks.poll_log_export(o, session);
    else poll_export(o, session);
}

}  // namespace shared::overlay
