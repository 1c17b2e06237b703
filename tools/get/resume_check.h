// Before -C adds to what is on the disk: the bytes already there must still
// be the server's, or the result would mix two versions of the file.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "client.h"
#include "local_file.h"

// How much of the end of the kept bytes is fetched again and compared.
constexpr uint64_t kResumeCheckBytes = 64u << 10;

// n bytes of the remote file at pos into buf, as the download reads them.
using remote_bytes = std::function<client_err(uint64_t pos, char* buf, uint32_t n)>;

// 1: the last kResumeCheckBytes before have (all of them when fewer) match
// the remote file; 0: they differ, *why says so; -1: a fault, in *why.
int resume_matches(const remote_bytes& fetch, const download_target& out, uint64_t have,
                   uint32_t block, std::string* why);
