// Playlists of a folder's media for players that open a URL list.
#pragma once

#include <string>
#include <vector>

struct m3u_entry {
  std::string title;     // shown by the player; line breaks become spaces
  std::string url;       // absolute, already encoded
  std::string subtitle;  // absolute URL of the subtitle to load with it, or empty
};

// An extended M3U in UTF-8. A subtitle goes in the options one player reads
// from a playlist (input-slave, and sub-track=0 to show it); others skip
// them as comments.
std::string m3u_playlist(const std::vector<m3u_entry>& entries);
