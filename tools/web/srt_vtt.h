// SubRip subtitles as WebVTT, the one text-track format browsers read.
#pragma once

#include <string>

// Cue times and text kept; <b>, <i> and <u> kept, other markup (<font>,
// {\an8}) dropped, "&", "<" and ">" of the text escaped. A text that is not
// UTF-8 is read as Windows-1252, as old SubRip files are. Blocks without a
// timing line are dropped.
std::string srt_to_vtt(const std::string& srt);
