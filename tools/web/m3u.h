// Playlists of a folder's media for players that open a URL list.
#pragma once

#include <string>
#include <vector>

struct m3u_entry {
  std::string title;  // shown by the player; line breaks become spaces
  std::string url;    // absolute, already encoded
};

// An extended M3U in UTF-8.
std::string m3u_playlist(const std::vector<m3u_entry>& entries);
