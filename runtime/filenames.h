// Logical file names: a file in the slot directory may be a soft-link file
// whose first line, "<soft_link>path</soft_link>", names the real file.
#pragma once

#include <string>

// The path to open for a logical name, bounded by len: 0, or ERR_NULL when
// the name is null. Every other problem leaves the name itself.
int tamso_resolve_filename(const char* logical_name, char* physical_name, int len);
// The same into a string; a path read from a soft-link file holds at most
// 1023 characters.
int tamso_resolve_filename(const char* logical_name, std::string& physical_name);

// The bytes of a soft-link file's first line that the resolver reads.
constexpr size_t SOFT_LINK_LINE_LEN = 511;
// True when a file beginning with these bytes would be taken for a
// soft-link file, read as the resolver reads it.
bool is_soft_link_text(const std::string& head);
