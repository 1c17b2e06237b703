// Before -C adds to what is on the disk: the bytes already there must still
// be the server's, or the result would mix two versions of the file.
#pragma once

#include <stdint.h>

#include <string>

#include "client.h"
#include "local_file.h"

// How much of the end of the kept bytes is fetched again and compared.
constexpr uint64_t kResumeCheckBytes = 64u << 10;

// 1: the last kResumeCheckBytes before have (all of them when fewer) match
// the open file on c; 0: they differ, *why says so; -1: a fault, in *why.
int resume_matches(client_conn& c, const download_target& out, uint64_t have, uint32_t block,
                   std::string* why);
