/*
 * Serves three commands on the images of the active Agent task: previewing one side of a change,
 * storing a copy of a working image, and putting a stored copy or the captured original back. Each
 * handler reads its arguments, takes its own copy of the task capture and has the requested path
 * checked against it before a file is opened. Snapshot writes a file under the task's versions
 * directory and records it by id in the shared image_versions map. Restore looks that id up again,
 * so a version must have been stored first; without an id it uses the captured original.
 */
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <system_error>

#include "command/command_table.h"
#include "lib/fs.h"
#include "state/app_state.h"
#include "storage/home_lock.h"
#include "text_file/text_file.h"
#include "workspace/commands.h"
#include "workspace/image_versions.h"
#include "workspace/paths.h"
#include "workspace/scan.h"

namespace stdfs = std::filesystem;

namespace corvane {

namespace {

// Answers a copy of the capture, so the workspace lock is released on return and the handlers do
// their file work without holding it.
Result<model::AgentWorkspaceCapture> current_task(AppState& state) {
    auto guard = TRY(state.agent_workspace.lock());
    if (!guard->has_value()) return Error("There is no active Agent workspace");
    return **guard;
}

// The task root is the directory that holds the workspace: /t/7/workspace gives /t/7. A bare
// relative name has an empty parent and / is its own parent, so both are refused.
Result<stdfs::path> task_root(const model::AgentWorkspaceCapture& capture) {
    stdfs::path root = capture.workspace.parent_path();
    if (root.empty() || root == capture.workspace) return Error("The private workspace has no task root");
    return root;
}

// O_EXCL turns an existing name into an error, so a stored version is not overwritten.
Result<void> write_new_file(const stdfs::path& to, std::string_view bytes) {
    fs::UniqueFd output(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!output.valid()) return fs::os_error(errno);
    // A partial file left in place would count against the version limits of the next snapshot.
    if (auto written = fs::write_all(output.get(), bytes); !written) {
        ::unlink(to.c_str());
        return written;
    }
    // An error that shows up only at close still fails the call, before the caller records the
    // file.
    return output.close();
}

Result<Json> get_image_preview(CommandContext& c) {
    const std::string path = TRY(c.args.text("path"));
    const std::string source = TRY(c.args.text("source"));
    const auto capture = TRY(current_task(c.state()));
    const stdfs::path file = TRY(workspace::review_source_path(capture, path, source));
    return model::to_json(TRY(workspace::preview_from_path(capture, file, path)));
}

Result<Json> snapshot_image_version(CommandContext& c) {
    const std::string path = TRY(c.args.text("path"));
    const auto capture = TRY(current_task(c.state()));
    const std::string id = fs::uuid_v4();
    // Held until the new entry is in the map: two snapshots cannot both pass the limits on the
    // same count.
    auto versions = TRY(c.state().image_versions.lock());

    const stdfs::path relative = TRY(workspace::validate_relative_path(stdfs::path(path)));
    TRY(workspace::authorize_proposed(capture, relative));
    const stdfs::path working = capture.workspace / relative;
    TRY(workspace::validate_sandbox_file(capture.workspace, working));
    // The version is what was read for the preview, not a second read of a file the agent owns.
    const fs::RegularFile opened = TRY(workspace::open_task_file(capture, working));
    const workspace::ImageFile image =
        TRY(workspace::read_image(opened.fd.get(), static_cast<uint64_t>(opened.metadata.st_size)));
    const model::ImagePreview preview = workspace::preview_of(image, path);

    // The version is kept in the task, which lies in the home: only its owner writes there.
    TRY(storage::check_home_owner());
    const stdfs::path directory = TRY(task_root(capture)) / "versions";
    std::error_code ec;
    stdfs::create_directories(directory, ec);
    if (ec) return fs::os_error(ec.value());
    const auto [count, bytes] = TRY(workspace::directory_file_budget(directory));
    // A sum that would overflow is pinned to the maximum, which the byte limit below then refuses.
    const uint64_t total = bytes > UINT64_MAX - preview.byte_length ? UINT64_MAX : bytes + preview.byte_length;
    // The new file is counted in: 19 stored files let a twentieth through, 20 refuse another, and
    // a total of exactly 512 MiB still passes.
    if (count > workspace::k_version_files_limit - 1 || total > workspace::k_version_bytes_limit)
        return Error("Image versions are limited to 20 files or 512 MiB per task");

    // The extension follows the type found in the bytes, not the name the page sent.
    const stdfs::path file = directory / (id + "." + workspace::image_extension(preview.mime_type));
    // The map entry is made only after this succeeds, so no id is handed out for a version that
    // failed to write.
    TRY(write_new_file(file, image.bytes));
    (*versions)[id] = workspace::StoredImageVersion{path, file};

    model::ImageVersionPreview answer{id, preview.path, preview.mime_type, preview.data_url, preview.byte_length};
    return model::to_json(answer);
}

Result<Json> restore_image_version(CommandContext& c) {
    const std::string path = TRY(c.args.text("path"));
    const std::optional<std::string> version_id = TRY(c.args.optional_text("versionId"));
    const auto capture = TRY(current_task(c.state()));

    // The entry is copied out in the block below, so the map lock is not held while files are
    // copied and the workspace is scanned.
    std::optional<workspace::StoredImageVersion> version;
    if (version_id) {
        auto versions = TRY(c.state().image_versions.lock());
        auto it = versions->find(*version_id);
        if (it == versions->end()) return Error("The selected image version is no longer available");
        version = it->second;
    }
    // Compares the texts as the page sent them: another spelling of the same relative path counts
    // as another file.
    if (version && version->path != path) return Error("The selected image version belongs to another file");

    const stdfs::path relative = TRY(workspace::validate_relative_path(stdfs::path(path)));
    TRY(workspace::authorize_proposed(capture, relative));

    // The source is opened once, from the directory that holds it, and sniffed and copied from there.
    fs::RegularFile source;
    if (!version) {
        // Captured files are listed by portable path, so the requested path is brought to that
        // form before the search.
        const std::string portable = workspace::portable_path(relative);
        const model::AgentOriginalFile* original = nullptr;
        for (const auto& file : capture.files)
            if (file.path == portable) original = &file;
        if (!original) return Error("The original image is not available");
        source = TRY(workspace::open_task_file(capture, original->baseline));
    } else {
        const stdfs::path directory = TRY(task_root(capture)) / "versions";
        std::error_code ec;
        // Both sides are made canonical first, so the comparison sees where links really lead. The
        // file must lie strictly below versions; the directory itself is refused too.
        const stdfs::path real_directory = stdfs::canonical(directory, ec);
        if (ec) return fs::os_error(ec.value());
        const stdfs::path real_file = stdfs::canonical(version->file, ec);
        if (ec) return fs::os_error(ec.value());
        if (!fs::starts_with_path(real_file, real_directory) || fs::same_path(real_file, real_directory))
            return Error("The selected image version is outside this task");
        source = TRY(fs::open_regular_beneath(real_directory, real_file));
    }
    // Checked before the working copy is touched, so an unsupported source leaves the current
    // image as it is.
    if (!workspace::image_mime_type_of(TRY(fs::read_at_most(source.fd.get(), 12))))
        return Error("The selected version is not a supported image");
    // The check above moved the read position, and write_into_workspace copies only what is left
    // to read; without the rewind the first 12 bytes would be lost.
    if (::lseek(source.fd.get(), 0, SEEK_SET) != 0) return fs::os_error(errno);

    TRY(workspace::write_into_workspace(capture.workspace, relative, source.fd.get()));

    // The working copy has just changed, so the change list is computed anew, and the page gets
    // the same list that the agent state now holds.
    auto changes = TRY(workspace::scan_changes(capture));
    TRY(c.state().agent.replace_changes(changes));
    return model::to_json(changes);
}

}  // namespace

void workspace::register_image_commands(CommandTable& table) {
    table.add("get_image_preview", Lane::Main, get_image_preview);
    table.add("snapshot_image_version", Lane::Main, snapshot_image_version);
    table.add("restore_image_version", Lane::Main, restore_image_version);
}

}  // namespace corvane
