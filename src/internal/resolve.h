// From a player's identifier to a host path under a live root. Results are
// heap strings the caller frees.
#pragma once

#include "plat.h"

struct roots;
struct filearg;

// How much of a client text is checked before it is joined under a root.
enum class escape_check {
  dotdot,         // it holds ".."
  dotdot_rooted,  // or begins with '/' or a backslash
  full,           // or holds a backslash, is absolute or begins with a drive letter
};
// Whether text could lead out of the root it is joined to, by that check.
bool leaves_root(const char* text, escape_check check);
int id_split(const char* id, char* rootname, int rn, char* rest, int rn2);
// *slot_out, when given, is the slot the identifier was found in.
int resolve_id(roots* R, const char* id, int want_dir, char** out, int* slot_out = nullptr);
int resolve_openfile(roots* R, const filearg* fa, char** out);
// *rootout, when asked for, is the canonical path of the root the folder
// was found in (null for the root listing).
int resolve_listing_target(roots* R, const char* sub_id, char** hostout, char** idout,
                           char** rootout = nullptr);
// Opens a resolved regular file read-only, then confirms that the opened
// descriptor still lies under one of the live roots' paths (a folder may
// have been swapped for a link since resolution). Null when not openable.
plat_file* open_confined(roots* R, const char* path);
