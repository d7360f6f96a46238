#pragma once

#include <cstddef>
#include <string>

// PNG decoders called directly, without Qt, to compare with Qt's decoder on
// the same tile files.
namespace bench {

bool HaveLibpng();  // whether this build has each decoder
bool HaveSpng();

// Decodes the whole file into 8-bit pixels with four channels; returns the
// number of bytes decoded. Throws std::runtime_error naming the file when
// the file cannot be read or decoded, or the decoder is not built in.
std::size_t DecodeWithLibpng(const std::string& path);
std::size_t DecodeWithSpng(const std::string& path);

}  // namespace bench
