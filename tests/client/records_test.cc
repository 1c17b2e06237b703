/*
 * Feeds literal documents to the four client parsers and checks what they make of them, with no
 * server involved. File and folder records, subtitles and the handshake each have a good document
 * whose fields are compared after parsing. One table then runs broken documents through the same
 * parsers and expects a protocol fault whose message names the trouble. The parsers share a shape:
 * text in, a result through a pointer and a client_err back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"

TEST(Records, FileRecordsKeepEachRecordsOwnTextForOpenFile) {
  // Spacing, escapes and a bracket inside a name must not move the cuts.
  const std::string a =
      R"({"Name":"a \"b\" [c], {d}.mkv","ContentType":"video","FileType":".mkv","Folder":"M","FullName":"M/a \"b\" [c], {d}.mkv"})";
  const std::string b = R"({ "Name" : "\\x\u00e9.mp3" , "FullName" : "M/\\x\u00e9.mp3" })";
  std::vector<file_record> recs;
  client_err e = parse_file_records("[" + a + ",\n  " + b + " ]", &recs);
  ASSERT_TRUE(e.ok()) << e.message;
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(a, recs[0].json);
  EXPECT_EQ(b, recs[1].json);
  EXPECT_EQ("a \"b\" [c], {d}.mkv", recs[0].name);
  EXPECT_EQ("video", recs[0].content_type);
  EXPECT_EQ(".mkv", recs[0].file_type);
  EXPECT_EQ("M", recs[0].folder);
  EXPECT_EQ("\\x\xc3\xa9.mp3", recs[1].name);
  // A missing Folder reads as empty text; a Folder of null is a fault, as the table below shows.
  EXPECT_EQ("", recs[1].folder);

  // recs still holds two records here, so a parse must replace the old content and not append to
  // it.
  ASSERT_TRUE(parse_file_records("[]", &recs).ok());
  EXPECT_TRUE(recs.empty());
}

TEST(Records, FolderRecordsAndHandshake) {
  std::vector<folder_record> recs;
  ASSERT_TRUE(
      parse_folder_records(
          R"([{"Name":"A","FullName":"A","HasSubFolder":true},{"Name":"B","FullName":"A/B","HasSubFolder":false}])",
          &recs)
          .ok());
  ASSERT_EQ(2u, recs.size());
  EXPECT_TRUE(recs[0].has_sub);
  EXPECT_EQ("A/B", recs[1].full_name);
  EXPECT_FALSE(recs[1].has_sub);

  handshake_info hi;
  const std::string doc = R"({"Version":3,"Platform":"velantix-c"})";
  ASSERT_TRUE(parse_handshake(doc, &hi).ok());
  EXPECT_EQ(3, hi.version);
  EXPECT_EQ("velantix-c", hi.platform);
  EXPECT_EQ(doc, hi.json);
}

TEST(Records, SubtitlesAreDecoded) {
  std::vector<subtitle_file> subs;
  ASSERT_TRUE(
      parse_subtitles(R"([{"Name":"F.srt","Base64":"SGk="},{"Name":"E.srt","Base64":""}])", &subs)
          .ok());
  ASSERT_EQ(2u, subs.size());
  EXPECT_EQ("F.srt", subs[0].name);
  // SGk= carries the bytes 48 69, which is "Hi"; empty Base64 is valid and gives empty data.
  EXPECT_EQ("Hi", subs[0].data);
  EXPECT_EQ("", subs[1].data);
}

TEST(Records, AnythingElseIsAProtocolFaultThatSaysWhat) {
  struct Case {
    int kind;  // 0 file records, 1 folder records, 2 subtitles, 3 handshake
    const char* doc;
    const char* says;
  };
  // Records are counted from 1 in messages: a bad second element says "record 2".
  const Case kCases[] = {
      {0, "", "not valid JSON"},
      {0, "[{\"Name\":\"a\",\"FullName\":\"a\"},]", "not valid JSON"},  // strict: no trailing comma
      {0, "[{\"Name\":\"a\",\"FullName\":\"a\"}] x", "not valid JSON"},
      {0, "[/*c*/]", "not valid JSON"},
      {0, "[\"\xff\"]", "not valid JSON"},
      {0, "{}", "not a JSON array"},
      {0, "[1]", "record 1 is not an object"},
      {0, "[{\"Name\":\"a\"}]", "record 1 lacks"},
      {0, "[{\"Name\":\"a\",\"FullName\":7}]", "record 1 lacks"},
      {0, "[{\"Name\":\"a\",\"FullName\":\"a\",\"Folder\":null}]", "should be a text"},
      {1, "[{\"Name\":\"a\",\"FullName\":\"a\",\"HasSubFolder\":\"yes\"}]", "HasSubFolder"},
      {1, "[{\"Name\":\"a\",\"FullName\":\"a\"},{\"FullName\":\"b\"}]", "record 2 lacks"},
      {2, "[{\"Name\":\"a.srt\",\"Base64\":\"!!\"}]", "not valid Base64"},
      {2, "[{\"Name\":\"a.srt\"}]", "lacks"},
      {3, "[]", "not a JSON object"},
      {3, "{\"Version\":\"3\"}", "Version"},
      {3, "{\"Version\":3,\"Platform\":1}", "Platform"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    client_err e;
    std::vector<file_record> files;
    std::vector<folder_record> folders;
    std::vector<subtitle_file> subs;
    handshake_info hi;
    switch (c.kind) {
      case 0:
        e = parse_file_records(c.doc, &files);
        break;
      case 1:
        e = parse_folder_records(c.doc, &folders);
        break;
      case 2:
        e = parse_subtitles(c.doc, &subs);
        break;
      default:
        e = parse_handshake(c.doc, &hi);
    }
    EXPECT_EQ(client_fault::protocol, e.fault);
    EXPECT_NE(std::string::npos, e.message.find(c.says)) << e.message;
    // A good record ahead of a bad one must not leak out: the folder list whose second record
    // lacks a Name still leaves folders empty.
    EXPECT_TRUE(files.empty() && folders.empty() && subs.empty());
  }
}
