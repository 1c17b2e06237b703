// Listing documents: the record writers and the arrays built from a folder
// or from the roots, shared by the wire and the host queries.
#pragma once

#include "sbuf.h"

struct roots;

// The record writers append one record; 0, or -1 when an append failed.
int folder_json(sbuf* b, const char* name, const char* fullname, int hassub);
int file_json(sbuf* b, const char* name, const char* filetype, const char* folder,
              const char* fullname);
// Each writes one whole array into out: 0; -4 when the folder cannot be opened
// (out untouched); -5 when an append failed (out emptied, nothing usable).
// hostdir is canonical: a folder that no longer is hostdir (a link swapped
// in) counts as one that cannot be opened. Names that are not UTF-8 are
// left out, and so are links whose canonical target is not under root (the
// canonical path of the root the folder lies in; hostdir itself when null).
int listing_folders_host(const char* hostdir, const char* prefixid, sbuf* out,
                         const char* root = nullptr);
int listing_files_host(const char* hostdir, const char* prefixid, const char* foldername, sbuf* out,
                       const char* root = nullptr);
// How a folder root's "HasSubFolder" is decided in a root listing (file
// roots always give false).
enum class root_hassub {
  any_entry,      // Folders: the folder holds any entry, hidden ones too
  visible_entry,  // host query: an entry whose name does not begin with '.'
  assumed,        // OpenFolder/SubFolders without identifier: always true
};
// One folder record per live root, in slot order, under the registry lock.
// Writes one whole array into out: 0, or -5 when an append failed.
int listing_roots(roots* R, sbuf* out, root_hassub rule);
// The Files answer: the file roots and the files directly inside the
// folder roots, under the registry lock. 0, or -5 when an append failed.
int listing_root_files(roots* R, sbuf* out);
// The OpenFolder (files != 0) or SubFolders answer for one identifier;
// every failure gives "[]". 0, or -5 when an append failed.
int listing_target(roots* R, const char* id, int files, sbuf* out);
