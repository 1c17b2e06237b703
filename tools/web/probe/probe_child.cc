// dova3s-web-probe: the gateway's sandboxed prober. It reads one media file
// through its pipes (it has no other way to reach it), and writes back the
// file's details and its posters. The file comes from a remote server and
// may be hostile: this process has no network, no files, bounded CPU and
// memory, and the gateway kills it when it takes too long.
//
// usage (by the gateway only): dova3s-web-probe [--test-hooks]
//   stdin: the gateway's answers, stdout: the requests and the results.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "web/probe/probe_wire.h"
#include "web/probe/sandbox.h"

namespace {

constexpr int kIoBuffer = 64 << 10;
// Packets read to find a poster frame, at most.
constexpr int kPosterPackets = 600;
constexpr int kPosterWidths[] = {320, 160};

struct source {
  uint64_t size = 0;
  uint64_t pos = 0;
  bool ended = false;  // the gateway has nothing more to give
};

// Reads n bytes at off through the gateway; the count it gave, 0 when it
// has nothing more (the end, or this probe's budget spent), -1 when the
// pipe failed.
int ask(uint64_t off, uint8_t* buf, uint32_t n) {
  std::string m = "R";
  probe_put_u64(&m, off);
  probe_put_u32(&m, n);
  if (!probe_write(1, m.data(), m.size())) return -1;
  unsigned char head[5];
  if (!probe_read(0, head, sizeof head) || head[0] != 'B') return -1;
  uint32_t got = probe_get_u32(head + 1);
  if (got > n) return -1;
  if (got > 0 && !probe_read(0, buf, got)) return -1;
  return static_cast<int>(got);
}

int read_packet(void* opaque, uint8_t* buf, int n) {
  auto* s = static_cast<source*>(opaque);
  if (s->ended || s->pos >= s->size || n <= 0) return AVERROR_EOF;
  uint32_t want = static_cast<uint32_t>(
      std::min<uint64_t>({static_cast<uint64_t>(n), kProbeAskMax, s->size - s->pos}));
  int got = ask(s->pos, buf, want);
  if (got < 0) return AVERROR(EIO);
  if (got == 0) {
    s->ended = true;
    return AVERROR_EOF;
  }
  s->pos += static_cast<uint64_t>(got);
  return got;
}

int64_t seek(void* opaque, int64_t off, int whence) {
  auto* s = static_cast<source*>(opaque);
  if (whence & AVSEEK_SIZE) return static_cast<int64_t>(s->size);
  int64_t to;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      to = off;
      break;
    case SEEK_CUR:
      to = static_cast<int64_t>(s->pos) + off;
      break;
    case SEEK_END:
      to = static_cast<int64_t>(s->size) + off;
      break;
    default:
      return -1;
  }
  if (to < 0) return -1;
  s->pos = static_cast<uint64_t>(to);
  return to;
}

void put_json_string(std::string* out, const char* s) {
  out->push_back('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
    if (*p == '"' || *p == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(*p));
    } else if (*p < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", *p);
      *out += esc;
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
  out->push_back('"');
}

void member(std::string* out, const char* key) {
  if (out->back() != '{') out->push_back(',');
  put_json_string(out, key);
  out->push_back(':');
}

void member_text(std::string* out, const char* key, const char* v) {
  if (v == nullptr || *v == 0) return;
  member(out, key);
  put_json_string(out, v);
}

void member_num(std::string* out, const char* key, double v) {
  if (!std::isfinite(v)) return;
  member(out, key);
  char num[32];
  snprintf(num, sizeof num, "%.6g", v);
  *out += num;
}

bool send_block(char tag, const std::string& body, int width = -1) {
  std::string m(1, tag);
  if (width >= 0) probe_put_u16(&m, static_cast<uint16_t>(width));
  probe_put_u32(&m, static_cast<uint32_t>(body.size()));
  return probe_write(1, m.data(), m.size()) && probe_write(1, body.data(), body.size());
}

// A JPEG of the frame, `width` pixels wide; empty when it cannot be made.
std::string jpeg_of(const AVFrame* f, int width) {
  std::string out;
  if (f->width <= 0 || f->height <= 0) return out;
  int height = std::max(
      2,
      static_cast<int>(std::lround(static_cast<double>(f->height) * width / f->width / 2.0)) * 2);
  SwsContext* sws =
      sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), width, height,
                     AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  AVFrame* scaled = av_frame_alloc();
  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ec = enc != nullptr ? avcodec_alloc_context3(enc) : nullptr;
  AVPacket* pkt = av_packet_alloc();
  if (sws != nullptr && scaled != nullptr && ec != nullptr && pkt != nullptr) {
    scaled->format = AV_PIX_FMT_YUVJ420P;
    scaled->width = width;
    scaled->height = height;
    ec->width = width;
    ec->height = height;
    ec->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ec->time_base = AVRational{1, 25};
    ec->flags |= AV_CODEC_FLAG_QSCALE;
    ec->global_quality = FF_QP2LAMBDA * 4;
    ec->thread_count = 1;
    if (av_frame_get_buffer(scaled, 0) == 0 &&
        sws_scale(sws, f->data, f->linesize, 0, f->height, scaled->data, scaled->linesize) > 0 &&
        avcodec_open2(ec, enc, nullptr) == 0) {
      scaled->pts = 0;
      scaled->quality = ec->global_quality;
      if (avcodec_send_frame(ec, scaled) == 0 && avcodec_send_frame(ec, nullptr) == 0 &&
          avcodec_receive_packet(ec, pkt) == 0)
        out.assign(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
    }
  }
  av_packet_free(&pkt);
  avcodec_free_context(&ec);
  av_frame_free(&scaled);
  sws_freeContext(sws);
  return out;
}

// The first frame the decoder gives from packets of stream `si`, from
// the attached picture when the stream is one, else read on from where the
// demuxer stands.
AVFrame* first_frame(AVFormatContext* fc, int si) {
  AVStream* st = fc->streams[si];
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (dec == nullptr) return nullptr;
  AVCodecContext* dc = avcodec_alloc_context3(dec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  bool got = false;
  if (dc != nullptr && frame != nullptr && pkt != nullptr &&
      avcodec_parameters_to_context(dc, st->codecpar) >= 0) {
    dc->thread_count = 1;
    if (avcodec_open2(dc, dec, nullptr) == 0) {
      if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
        got = avcodec_send_packet(dc, &st->attached_pic) == 0 &&
              (avcodec_send_packet(dc, nullptr), avcodec_receive_frame(dc, frame) == 0);
      } else {
        for (int i = 0; i < kPosterPackets && !got; i++) {
          int r = av_read_frame(fc, pkt);
          if (r < 0) {
            avcodec_send_packet(dc, nullptr);
            got = avcodec_receive_frame(dc, frame) == 0;
            break;
          }
          if (pkt->stream_index == si && avcodec_send_packet(dc, pkt) == 0)
            got = avcodec_receive_frame(dc, frame) == 0;
          av_packet_unref(pkt);
        }
      }
    }
  }
  av_packet_free(&pkt);
  avcodec_free_context(&dc);
  if (!got) av_frame_free(&frame);
  return frame;
}

// The poster's stream: a cover picture first, else the main video.
int poster_stream(AVFormatContext* fc, int video) {
  for (unsigned i = 0; i < fc->nb_streams; i++)
    if (fc->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) return static_cast<int>(i);
  return video;
}

void posters(AVFormatContext** fcp, int si, double duration, const char* name) {
  if (si < 0) return;
  AVFormatContext* fc = *fcp;
  AVStream* st = fc->streams[si];
  bool cover = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
  // A picture file: its one frame, from the start again (finding the
  // streams read it already).
  bool picture =
      strcmp(fc->iformat->name, "image2") == 0 || strstr(fc->iformat->name, "_pipe") != nullptr;
  if (picture) {
    // Its demuxer counts images, not bytes: opened again from the start.
    AVIOContext* pb = fc->pb;
    const AVInputFormat* format = fc->iformat;
    avformat_close_input(fcp);
    avio_seek(pb, 0, SEEK_SET);
    fc = *fcp = avformat_alloc_context();
    if (fc == nullptr) return;
    fc->pb = pb;
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(fcp, name, format, nullptr) != 0 || (*fcp)->nb_streams < 1) return;
    fc = *fcp;
    si = 0;
  } else if (!cover) {
    // A tenth of the way in, past titles and fades; the first key frame
    // after 3 s when the length is unknown.
    double at = duration > 0 ? duration / 10 : 3.0;
    int64_t ts =
        av_rescale_q(static_cast<int64_t>(at * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base);
    if (st->start_time != AV_NOPTS_VALUE) ts += st->start_time;
    int flags = duration > 0 ? AVSEEK_FLAG_BACKWARD : 0;
    if (av_seek_frame(fc, si, ts, flags) < 0) av_seek_frame(fc, si, 0, AVSEEK_FLAG_BACKWARD);
  }
  AVFrame* f = first_frame(fc, si);
  if (f == nullptr) return;
  for (int w : kPosterWidths) {
    std::string jpeg = jpeg_of(f, w);
    if (!jpeg.empty() && jpeg.size() <= kProbePosterMax) send_block('P', jpeg, w);
  }
  av_frame_free(&f);
}

const char* tag(AVDictionary* d, const char* key) {
  AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
  return e != nullptr ? e->value : nullptr;
}

// What the file holds, as JSON; the gateway checks every member.
std::string details(AVFormatContext* fc, int video, int audio, double duration, bool filtered) {
  std::string j = "{";
  member_num(&j, "duration", duration);
  member_text(&j, "container", fc->iformat->name);
  if (fc->bit_rate > 0) member_num(&j, "bit_rate", static_cast<double>(fc->bit_rate));
  if (video >= 0) {
    const AVStream* st = fc->streams[video];
    const AVCodecParameters* p = st->codecpar;
    member(&j, "video");
    j += "{";
    member_text(&j, "codec", avcodec_get_name(p->codec_id));
    member_text(&j, "profile", avcodec_profile_name(p->codec_id, p->profile));
    if (p->level > 0) member_num(&j, "level", p->level);
    member_num(&j, "width", p->width);
    member_num(&j, "height", p->height);
    AVRational r = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (r.num > 0 && r.den > 0) member_num(&j, "fps", av_q2d(r));
    j += "}";
  }
  if (audio >= 0) {
    const AVCodecParameters* p = fc->streams[audio]->codecpar;
    member(&j, "audio");
    j += "{";
    member_text(&j, "codec", avcodec_get_name(p->codec_id));
    member_text(&j, "profile", avcodec_profile_name(p->codec_id, p->profile));
    member_num(&j, "channels", p->ch_layout.nb_channels);
    member_num(&j, "sample_rate", p->sample_rate);
    j += "}";
  }
  std::string tags = "{";
  for (const char* k : {"title", "artist", "album", "track"}) {
    const char* v = tag(fc->metadata, k);
    if (v == nullptr && audio >= 0) v = tag(fc->streams[audio]->metadata, k);
    member_text(&tags, k, v);
  }
  if (tags.size() > 1) {
    member(&j, "tags");
    j += tags + "}";
  }
  member_text(&j, "sandbox", filtered ? "seccomp" : "limits");
  j += "}";
  return j;
}

// Test hooks, on when the gateway passes --test-hooks: a file that begins
// with a marker makes the child crash, hang, or try to leave its sandbox.
void test_hooks(source* s, bool filtered) {
  uint8_t head[32] = {0};
  int n = ask(0, head, sizeof head - 1);
  if (n <= 0) return;
  const char* h = reinterpret_cast<const char*>(head);
  if (strncmp(h, "DOVA3S-TEST-ABORT", 17) == 0) abort();
  if (strncmp(h, "DOVA3S-TEST-HANG", 16) == 0) {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  if (strncmp(h, "DOVA3S-TEST-ESCAPE", 18) == 0) {
    int fd = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    int open_errno = fd < 0 ? errno : 0;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int sock_errno = sock < 0 ? errno : 0;
    std::string j = "{";
    member_text(&j, "sandbox", filtered ? "seccomp" : "limits");
    member(&j, "escape");
    j += "{";
    member_num(&j, "open", fd < 0 ? open_errno : 0);
    member_num(&j, "socket", sock < 0 ? sock_errno : 0);
    j += "}}";
    send_block('D', j);
    probe_write(1, "E", 1);
    _exit(0);
  }
  s->pos = 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool hooks = argc > 1 && strcmp(argv[1], "--test-hooks") == 0;
  signal(SIGPIPE, SIG_IGN);
  av_log_set_level(AV_LOG_QUIET);

  unsigned char head[11];
  if (!probe_read(0, head, sizeof head) || head[0] != 'S') return 1;
  source s;
  s.size = probe_get_u64(head + 1);
  uint16_t name_n = probe_get_u16(head + 9);
  if (name_n > kProbeNameMax) return 1;
  std::string name(name_n, '\0');
  if (name_n > 0 && !probe_read(0, name.data(), name_n)) return 1;

  // Everything the decoders need is loaded and mapped by now; from here on
  // only the pipes.
  sandbox_limit(sandbox_limits{});
  bool filtered = sandbox_filter();
  if (hooks) test_hooks(&s, filtered);

  AVFormatContext* fc = avformat_alloc_context();
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  AVIOContext* io = fc != nullptr && buf != nullptr
                        ? avio_alloc_context(buf, kIoBuffer, 0, &s, read_packet, nullptr, seek)
                        : nullptr;
  if (io == nullptr) return 1;
  fc->pb = io;
  fc->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "probesize", "2000000", 0);
  av_dict_set(&opts, "analyzeduration", "5000000", 0);
  int rc = 1;
  if (avformat_open_input(&fc, name.c_str(), nullptr, &opts) == 0) {
    if (avformat_find_stream_info(fc, nullptr) >= 0) {
      int video = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
      if (video >= 0 && (fc->streams[video]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        video = -1;
        for (unsigned i = 0; i < fc->nb_streams; i++)
          if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
              !(fc->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            video = static_cast<int>(i);
      }
      int audio = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      double duration = fc->duration != AV_NOPTS_VALUE && fc->duration > 0
                            ? static_cast<double>(fc->duration) / AV_TIME_BASE
                            : NAN;
      std::string d = details(fc, video, audio, duration, filtered);
      if (d.size() <= kProbeDetailsMax && send_block('D', d)) {
        posters(&fc, poster_stream(fc, video), std::isfinite(duration) ? duration : 0,
                name.c_str());
        rc = 0;
      }
    }
    if (fc != nullptr) avformat_close_input(&fc);
  } else {
    fc = nullptr;  // freed by the failed open
  }
  av_dict_free(&opts);
  if (io != nullptr) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  if (fc != nullptr) avformat_free_context(fc);
  probe_write(1, "E", 1);
  return rc;
}
