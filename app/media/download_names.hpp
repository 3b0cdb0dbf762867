// Names of BLOB downloads: a file-name-safe form of a table or column name, the default file name of
// a cell's download, and the first free name beside a taken one, so a download never overwrites.
// Naming never fails: a location whose metadata cannot be read counts as free and the writer, which
// creates files only new, reports the real error.
// Plain functions; they read the file system but keep no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veldorn::media {

// Every character that is not an ASCII letter or digit, "-", "." or "_" becomes one "_"; a name that
// is nothing but "_" and "." (or empty) becomes "blob".
std::string safe_download_name(std::string_view name);

// "{table}-{column}.bin" of the safe forms.
std::string blob_download_file_name(std::string_view table, std::string_view column);

// `path` when nothing is there (a dangling symbolic link counts as something), else the first of
// "{stem}-2.{ext}" .. "{stem}-9999.{ext}" beside it that is free, else "{stem}-{millis}.{ext}"
// untested. The stem is "blob" and the extension "bin" when the name has none.
std::filesystem::path available_download_path(const std::filesystem::path& path);

}  // namespace veldorn::media
