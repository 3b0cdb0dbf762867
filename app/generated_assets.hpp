// The constants that the build generates from the built front end and the base configuration text:
// the packed asset files (key and Brotli stream), the script hashes, the pages, the default window
// icon and the text.
// Read-only data; any thread may read it.
#pragma once

#include <cstddef>

namespace veldorn::generated {

struct PackedFile {
  const char* key;
  const unsigned char* data;
  size_t size;
};

extern const PackedFile kAssetFiles[];
extern const size_t kAssetFileCount;
extern const char* const kScriptHashes[];
extern const size_t kScriptHashCount;
extern const char* const kPages[];
extern const size_t kPageCount;
extern const unsigned int kWindowIconWidth;
extern const unsigned int kWindowIconHeight;
extern const unsigned char* const kWindowIconRgba;  // width * height * 4 bytes
extern const char kBaseConfigText[];
extern const size_t kBaseConfigTextSize;

}  // namespace veldorn::generated
