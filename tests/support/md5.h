// MD5 digests of test outputs, for comparing against reference tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Lower-case hex MD5 (RFC 1321) of data[0, length).
std::string md5_hex(const uint8_t* data, size_t length);
