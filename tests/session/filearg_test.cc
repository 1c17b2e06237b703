/*
 * Checks how a JSON text naming a file is turned into a filearg record, and how the record is
 * released. A text is accepted with 0 when the first FullName or the first Name in its outer
 * object is a string; otherwise parse_file_arg() gives -1 and leaves all four fields null. Each
 * record goes through filearg_free() after its checks, on success and on refusal alike.
 */
#include "filearg.h"

#include <gtest/gtest.h>

#include <string>

#include "plat.h"

namespace {

const char* kNull = nullptr;

// The quotes keep a null field apart from an empty string and from the text null, so each shows up
// differently in a failure.
std::string show(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

}  // namespace

TEST(FileArg, AcceptedRecordsCopyTheFirstStringMemberOfEachKey) {
  struct Case {
    const char* json;
    const char* fullname;
    const char* folder;
    const char* name;
    const char* filetype;
  };
  // An empty Name is still a string and is enough for a record. A wrong type in one of the two
  // keys is forgiven when the other is usable, as with FullName 7 beside a good Name.
  const Case kCases[] = {
      {R"({"Name":"a.mkv","ContentType":"video","FileType":".mkv","Folder":"2019",)"
       R"("FullName":"Movies/2019/a.mkv"})",
       "Movies/2019/a.mkv", "2019", "a.mkv", ".mkv"},
      {R"({"Name":""})", kNull, kNull, "", kNull},
      {R"({"FullName":"Movies/a.mkv"})", "Movies/a.mkv", kNull, kNull, kNull},
      // A non-string value leaves its field empty without refusing the record.
      {R"({"FullName":7,"Name":"a.mkv","Folder":["x"]})", kNull, kNull, "a.mkv", kNull},
      {R"({"Name":"first","Name":"second"})", kNull, kNull, "first", kNull},
      // Keys compare after unescaping; values stop at an escaped NUL.
      {R"({"N\u0061me":"a.mkv"})", kNull, kNull, "a.mkv", kNull},
      {R"({"Name":"ab\u0000cd"})", kNull, kNull, "ab", kNull},
      {" \n{\"Name\":\"x\"}\t ", kNull, kNull, "x", kNull},
      {R"({"Name":"caf\u00e9 \"q\""})", kNull, kNull, "caf\xc3\xa9 \"q\"", kNull},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    filearg fa;
    ASSERT_EQ(0, parse_file_arg(c.json, &fa));
    EXPECT_EQ(show(c.fullname), show(fa.fullname));
    EXPECT_EQ(show(c.folder), show(fa.folder));
    EXPECT_EQ(show(c.name), show(fa.name));
    EXPECT_EQ(show(c.filetype), show(fa.filetype));
    filearg_free(&fa);
    // The fields are null after the first release, which is what makes the second call below
    // harmless.
    EXPECT_EQ(nullptr, fa.fullname);
    EXPECT_EQ(nullptr, fa.name);
    filearg_free(&fa);  // twice is harmless
  }
}

TEST(FileArg, RefusedTextsLeaveTheRecordEmpty) {
  // Folder and FileType alone don't make a record. Keys must match in case and lie in the outer
  // object, and the whole text must be strict JSON with nothing but white space around it.
  const char* kCases[] = {
      "",
      "   ",
      "[{\"Name\":\"a.mkv\"}]",
      "\"a.mkv\"",
      "42",
      "true",
      "null",
      "{}",
      R"({"Folder":"2019","FileType":".mkv"})",
      R"({"FullName":null})",
      R"({"Name":true})",
      R"({"Name":1,"Name":"a.mkv"})",  // only the first Name counts
      R"({"name":"a.mkv","fullName":"M/a.mkv"})",
      R"({"Inner":{"Name":"a.mkv"}})",
      R"({"Name":"a.mkv"} x)",
      R"({"Name":"a.mkv"}{})",
      R"({"Name":"a.mkv",})",
      R"({"Name":"a.mkv" /* c */})",
      R"({"Name":NaN})",
      "\xef\xbb\xbf{\"Name\":\"a.mkv\"}",  // byte order mark
      "{\"Name\":\"\xff\xfe.mkv\"}",       // invalid UTF-8
      "{\"Name\":\"a.mkv\"",
      "{'Name':'a.mkv'}",
  };
  for (const char* json : kCases) {
    SCOPED_TRACE(json);
    // The made-up address 1 shows whether a refusal clears the record. If it stayed, the null
    // checks would fail and filearg_free() would be handed a pointer that was not allocated.
    filearg fa = {reinterpret_cast<char*>(1), nullptr, nullptr, nullptr};  // overwritten
    EXPECT_EQ(-1, parse_file_arg(json, &fa));
    EXPECT_EQ(nullptr, fa.fullname);
    EXPECT_EQ(nullptr, fa.folder);
    EXPECT_EQ(nullptr, fa.name);
    EXPECT_EQ(nullptr, fa.filetype);
    filearg_free(&fa);
  }
}

TEST(FileArg, HugeAndDeepInputsAreHandledWithoutHarm) {
  std::string big_name(1 << 20, 'n');
  filearg fa;
  ASSERT_EQ(0, parse_file_arg(("{\"Name\":\"" + big_name + "\"}").c_str(), &fa));
  EXPECT_EQ(big_name, fa.name);
  filearg_free(&fa);

  // Deep nesting, parsed on a thread with the 1 MiB stack of a connection.
  struct Job {
    std::string json;
    // Neither 0 nor -1, so a thread that ended without parsing can't be taken for either outcome.
    int rc = -100;
  } job;
  // The brackets balance, so the text is valid and must be accepted. At 200000 levels a 1 MiB
  // stack has about five bytes for each, too little for a parser that calls itself once per level.
  job.json = "{\"Name\":\"a\",\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  plat_thread t;
  ASSERT_EQ(0, plat_thread_start(
                   &t,
                   [](void* p) -> void* {
                     Job* j = static_cast<Job*>(p);
                     filearg f;
                     j->rc = parse_file_arg(j->json.c_str(), &f);
                     filearg_free(&f);
                     return nullptr;
                   },
                   &job));
  // The thread works on job, which lives in this function, so it must be joined before rc is read
  // and before job goes away.
  plat_thread_join(t);
  EXPECT_EQ(0, job.rc);
}
