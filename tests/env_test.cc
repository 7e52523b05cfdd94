// What the environment record decodes and names: mountinfo's escapes, the
// file system types, and output names with {host} and {rank}.
#include "env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace filerate {
namespace {

TEST(Mountinfo, OctalEscapesDecoded) {
  EXPECT_EQ(mountinfo_unescape("/mnt/my\\040disk"), "/mnt/my disk");
  EXPECT_EQ(mountinfo_unescape("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  EXPECT_EQ(mountinfo_unescape("plain"), "plain");
  // Not three octal digits: kept as it is.
  EXPECT_EQ(mountinfo_unescape("x\\08y\\04"), "x\\08y\\04");
}

TEST(FileSystemType, NamesTheTypeAndSaysWhetherHostsShareIt) {
  const struct {
    std::uint32_t magic;
    const char* name;  // nullptr: not known
    bool shared;
  } cases[] = {
      {0x01021994, "tmpfs", false}, {0xEF53, "ext2/3/4", false},
      {0x6969, "nfs", true},        {0x0BD00BD0, "lustre", true},
      {0xFF534D42, "cifs", true},   {0x19830326, "beegfs", true},
      {0x12345678, nullptr, false},
  };
  for (const auto& c : cases) {
    // statfs gives the magic number as a long, sign-extended on some
    // systems.
    for (const long magic :
         {static_cast<long>(c.magic),
          static_cast<long>(static_cast<std::int32_t>(c.magic))}) {
      const FileSystemType* type = file_system_type(magic);
      if (!c.name) {
        EXPECT_EQ(type, nullptr) << std::hex << c.magic;
        continue;
      }
      ASSERT_NE(type, nullptr) << std::hex << c.magic;
      EXPECT_STREQ(type->name, c.name);
      EXPECT_EQ(type->shared, c.shared) << c.name;
    }
  }
}

TEST(ExpandName, ReplacesEveryHostAndRank) {
  const Identity who{"node7", 12, "SLURM_PROCID", 64};
  EXPECT_EQ(expand_name("r-{host}-{rank}.json", who), "r-node7-12.json");
  EXPECT_EQ(expand_name("{rank}/{rank}", who), "12/12");
  EXPECT_EQ(expand_name("plain", who), "plain");
}

}  // namespace
}  // namespace filerate
