// The mount's view of a server's tree, without the kernel: what a listing
// from a careless or hostile server becomes.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_server.h"
#include "mount/catalog.h"

namespace {

// Builds a record for the fake server's script, as file() does for files. The strings are pasted
// in without escaping, so they must not hold quotes or backslashes. The tests put these records
// into a FakeScript, point a Catalog at the server through server_at(), and read the outcome
// through names().
std::string folder(const std::string& name, const std::string& full) {
  return "{\"Name\":\"" + name + "\",\"FullName\":\"" + full + "\",\"HasSubFolder\":true}";
}

std::string file(const std::string& name, const std::string& full) {
  return "{\"Name\":\"" + name + "\",\"FullName\":\"" + full + "\"}";
}

// Keeps the catalog's order and marks folders with a slash, so a file and a folder of the same
// name stay distinct.
std::vector<std::string> names(mount::Catalog& c, const std::string& path, int* rc) {
  std::vector<mount::Entry> entries;
  *rc = c.list(path, &entries);
  std::vector<std::string> v;
  for (const mount::Entry& e : entries) v.push_back(e.name + (e.folder ? "/" : ""));
  return v;
}

mount::Server server_at(int port) {
  mount::Server s;
  s.host = "127.0.0.1";
  s.port = port;
  mount::with_timeout(&s, 5000);
  return s;
}

}  // namespace

TEST(MountCatalog, LongNamesAndRecordsOutsideTheirFolderAreLeftOutAndTheRestShows) {
  // 255 bytes is the longest file name Linux takes, so one byte more must be left out.
  const std::string longest(255, 'n'), too_long(256, 'n');
  FakeScript s;
  s.folders = "[" + folder("R", "R") + "," + folder("Q", "Q") + "]";
  // Only sub survives: self repeats the folder's own identifier, Q/x lies elsewhere, and Rx/y
  // starts with R but not with R/.
  s.sub_folders["R"] = "[" + folder("self", "R") + "," + folder("other", "Q/x") + "," +
                       folder("prefix", "Rx/y") + "," + folder("sub", "R/sub") + "]";
  // The loop a server could offer: a subfolder whose identifier is its parent's.
  s.sub_folders["R/sub"] = "[" + folder("again", "R") + "]";
  s.open_folder["R"] = "[" + file(too_long, "R/" + too_long) + "," + file(longest, "R/" + longest) +
                       "," + file("elsewhere.mkv", "Q/elsewhere.mkv") + "," +
                       file("after.mkv", "R/after.mkv") + "]";
  s.size = 1ull << 63;  // every file's size: refused, not shown as a negative one
  FakeServer srv(s);
  mount::Catalog c(server_at(srv.port()), std::chrono::milliseconds(60000));
  int rc = -1;
  // after.mkv comes last in the answer, so seeing it shows that a dropped record does not end the
  // listing.
  EXPECT_EQ((std::vector<std::string>{"sub/", longest, "after.mkv"}), names(c, "/R", &rc));
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(names(c, "/R/sub", &rc).empty());
  EXPECT_EQ(0, rc);
  mount::Entry e;
  EXPECT_EQ(-ENOENT, c.stat("/R/self", &e));
  // Listed, but its size of 2^63 is one more than a signed 64-bit number holds, so stat fails
  // where list did not.
  EXPECT_EQ(-EIO, c.stat("/R/after.mkv", &e));
}

TEST(MountCatalog, AListingOfThirtyThousandEntriesKeepsEachNameOnce) {
  // Records split over SubFolders and OpenFolder, each answer under 1 MiB.
  FakeScript s;
  s.folders = "[" + folder("R", "R") + "]";
  std::string subs = "[", files = "[";
  // A folder record with its comma takes at most 60 bytes, so 15000 stay below 900000.
  for (int i = 0; i < 15000; ++i) {
    std::string n = std::to_string(i);
    subs += (i ? "," : "") + folder("d" + n, "R/d" + n);
    files += (i ? "," : "") + file("f" + n, "R/f" + n);
  }
  // f7 repeats a file and d7 a folder; both are dropped, giving 30000 entries and not 30002.
  files += "," + file("f7", "R/f7") + "," + file("d7", "R/d7");  // seen already
  s.sub_folders["R"] = subs + "]";
  s.open_folder["R"] = files + "]";
  FakeServer srv(s);
  mount::Catalog c(server_at(srv.port()), std::chrono::milliseconds(60000));
  int rc = -1;
  std::vector<std::string> got = names(c, "/R", &rc);
  ASSERT_EQ(0, rc);
  ASSERT_EQ(30000u, got.size());
  EXPECT_EQ("d0/", got.front());
  // The server's order is kept; sorted as text, f9999 would be last.
  EXPECT_EQ("f14999", got.back());
  EXPECT_EQ(1, std::count(got.begin(), got.end(), "d7/"));
}
