// Content types by file-name extension.
#pragma once

#include <string>
#include <vector>

// The type a player expects for a media file ("video/mp4"), else
// "application/octet-stream". The extension is matched without case.
const char* media_type(const std::string& name);
// video/... or audio/...: what a playlist lists and a page can play.
bool playable_type(const char* type);
// Each distinct type media_type gives, in the table's order.
std::vector<const char*> media_types();
// The type of one of the page's own files ("text/html; charset=utf-8").
const char* page_type(const std::string& name);
