// The JSON file argument of OpenFile and Subtitle.
#pragma once

struct filearg {
  char* fullname;  // "FullName"
  char* folder;    // "Folder"
  char* name;      // "Name"
  char* filetype;  // "FileType"
};
int parse_file_arg(const char* json, filearg* fa);  // 0 accepted, -1 refused
void filearg_free(filearg* fa);
// A parsed argument released at the end of a scope.
struct filearg_owner {
  filearg fa{};
  ~filearg_owner() { filearg_free(&fa); }
};
