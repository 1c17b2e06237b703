// The tree both fuzz targets run against: two roots (a folder and a single
// file) with private files beside them and a folder outside them. Every
// file that must never be served holds a canary.
#pragma once

#include <stddef.h>

#include <string>

// The fixture's LLVMFuzzerInitialize builds the tree once, registers the
// roots and sets small limits: each target brings only its TestOneInput.
// The registered roots' canonical paths, worked out again with realpath.
bool fuzz_inside_a_root(const char* path);
// Whether text holds canary bytes: a private file's content, its Base64
// text, or the name of a file outside the roots. Identifiers come back in
// the documents, so a needle the input itself holds does not count.
void fuzz_set_input(const void* p, size_t n);
bool fuzz_has_canary(const char* p, size_t n);
const std::string& fuzz_root(const char* rel);  // absolute path under the tree
int fuzz_open_fds();
