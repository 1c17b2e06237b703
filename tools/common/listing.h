// What a player's tools list: the roots, or what one folder holds, as the
// server's records unchanged. dova3s-get's ls and the web gateway's API
// answer the same documents.
#pragma once

#include <string>
#include <vector>

#include "client.h"

struct listing {
  std::vector<folder_record> dirs;
  std::vector<file_record> files;
  std::string ddoc = "[]", fdoc = "[]";  // the records of dirs and files, as sent
};

// The folder roots and the file roots.
client_err list_roots(client_conn& c, listing* r);
// What folder id holds; a file's id lists that file. *missing says why when
// there is nothing by that name (the result is then empty and ok).
client_err list_folder(client_conn& c, const std::string& id, listing* r, std::string* missing);
