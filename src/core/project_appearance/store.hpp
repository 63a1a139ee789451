#pragma once

// The icon slots in a project's data directory. A slot's files are the copy
// "{slot}.{ext}", for an SVG source also "{slot}.rendered.png", and
// abandoned "*.partial" files of interrupted writes, which never count.
// Nothing here locks: the caller serialises the operations on one project.

#include "core/project_appearance/appearance.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::project_appearance::store {

enum class IconSlot { Inferred, Custom };

// "icon-inferred", "icon-custom".
std::string_view slot_base_name(IconSlot slot) noexcept;

// Validates the source (a regular file, within its format's cap, a known
// image format), copies it into the slot atomically, renders an SVG to PNG,
// removes the slot's other files and returns the SHA-256 of the source bytes
// (64 lower-case hex digits).
Result<std::string, AppearanceError> copy_to_slot(const std::filesystem::path& project_dir, IconSlot slot,
                                                  const std::filesystem::path& source);

// A source validated and written beside its slot under names the slot does
// not read: the slot is unchanged until commit, so the copy can wait for
// the save of what names it, and discard leaves no trace.
struct StagedIcon {
    std::filesystem::path project_dir;
    IconSlot slot = IconSlot::Custom;
    // The SHA-256 of the source bytes, as copy_to_slot returns it.
    std::string sha256;
    // Staged file -> the slot's name for it (the copy, and an SVG's rendering).
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files;
};

// What copy_to_slot checks and writes, staged (see StagedIcon).
Result<StagedIcon, AppearanceError> stage_for_slot(const std::filesystem::path& project_dir, IconSlot slot,
                                                   const std::filesystem::path& source);
// Makes the staged files the slot's and removes the slot's other files.
Result<void, AppearanceError> commit_staged(const StagedIcon& staged);
void discard_staged(const StagedIcon& staged);

// Finishes what an interrupted change left staged in the slot: when the
// staged copy is the icon the registry names (`expected`, the source's
// SHA-256) it becomes the slot's, as its commit would have made it;
// otherwise the staged files are removed.
void recover_staged(const std::filesystem::path& project_dir, IconSlot slot,
                    const std::optional<std::string>& expected);

// The SHA-256 (64 lower-case hex digits) of a file's bytes, read as a
// source is read for copying; comparable with what copy_to_slot returns.
Result<std::string, IoError> file_sha256(const std::filesystem::path& path);

// The file to show: the rendering when there is one, else the newest copy
// (older surplus copies are deleted).
std::optional<std::filesystem::path> slot_file(const std::filesystem::path& project_dir, IconSlot slot);

void delete_slot(const std::filesystem::path& project_dir, IconSlot slot);

// The slot's files, sorted by name.
std::vector<std::filesystem::path> collect_slot_files(const std::filesystem::path& project_dir, IconSlot slot);

// Writes "{target}.partial" and renames it over the target.
Result<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The SVG scaled uniformly to fit and centred on a transparent 512x512
// canvas, as PNG bytes. No external file is loaded.
Result<std::string, AppearanceError> rasterize_svg(std::string_view svg);

} // namespace tolvex::project_appearance::store
