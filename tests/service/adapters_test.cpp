// What the Windows adapters pass to the system and read back: exact texts and translations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/scm.hpp"

namespace hub::service {
namespace {

// Whole argument strings are compared, not fragments, because a moved space or quote would change
// what the Windows tools do.
TEST(WindowsAdapters, ToolArgumentsAreExact) {
  EXPECT_EQ(AddArgs({std::string(kFirewallRuleName), 7480}),
            "advfirewall firewall add rule name=\"Velisto Rir Odazazedov\" dir=in action=allow protocol=TCP "
            "localport=7480 profile=any remoteip=localsubnet");
  EXPECT_EQ(DeleteRuleArgs("Velisto Pirsol"), "advfirewall firewall delete rule name=\"Velisto Pirsol\"");
  // The input ends in both a backslash and a slash. Both are trimmed before the wildcard is added,
  // so the result holds a single separator. The group is given by SID, with icacls' leading
  // asterisk, because its display name differs between Windows languages.
  EXPECT_EQ(ChildOwnerArgs("C:\\ProgramData\\Velisto\\Rir Odazazedov\\/"),
            "\"C:\\ProgramData\\Velisto\\Rir Odazazedov\\*\" /setowner *S-1-5-32-544 /T /C /Q");
  EXPECT_EQ(ChildResetArgs("C:\\Veri\\"), "\"C:\\Veri\\*\" /reset /T /C /Q");
  // Unlike the child form there is no wildcard and no /T, so the reset touches only the parent
  // folder itself and not what lies beneath it.
  EXPECT_EQ(ParentResetArgs("C:\\ProgramData\\Velisto"), "\"C:\\ProgramData\\Velisto\" /reset /C /Q");
  EXPECT_EQ(kFolderSDDL, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(WindowsAdapters, ToolsRunFromSystem32) {
  EXPECT_EQ(system32("netsh.exe", ""), "C:\\Windows\\System32\\netsh.exe");
  EXPECT_EQ(system32("icacls.exe", "D:\\Win Dows"), "D:\\Win Dows\\System32\\icacls.exe");
  EXPECT_EQ(ToolCommandLine(system32("icacls.exe", "D:\\Win Dows"), ChildResetArgs("C:\\Veri")),
            "\"D:\\Win Dows\\System32\\icacls.exe\" \"C:\\Veri\\*\" /reset /T /C /Q")
      << "the argument text is not quoted again";
  EXPECT_EQ(ToolError("netsh", base::Err("exit status 1"), "Yetki yok").text(),
            "netsh: exit status 1: Yetki yok");
}

TEST(WindowsAdapters, ErrorCodesAndStateNumbers) {
  const base::Err other("başka");
  // Codes 5 and 1060 become fixed errors that callers can test with is(), and 1072 gets its own
  // advice. Another code, such as 2, hands back the caller's error unchanged.
  EXPECT_TRUE(mapErr(5, other).is(ErrNotAdmin));
  EXPECT_TRUE(mapErr(1060, other).is(ErrNotInstalled));
  EXPECT_EQ(mapErr(1072, other).text(),
            "Servis silinmek üzere işaretli. Hizmetler penceresini kapatıp tekrar deneyin veya bilgisayarı "
            "yeniden başlatın.");
  EXPECT_EQ(mapErr(2, other).text(), "başka");
  // 0 and 8 sit just outside the known range 1 to 7, so both ends of the lookup are checked.
  const std::pair<std::uint32_t, std::string_view> states[] = {
      {0, "UNKNOWN"},       {1, "STOPPED"}, {2, "START_PENDING"},
      {3, "STOP_PENDING"},  {4, "RUNNING"}, {5, "CONTINUE_PENDING"},
      {6, "PAUSE_PENDING"}, {7, "PAUSED"},  {8, "UNKNOWN"}};
  for (auto [n, word] : states) EXPECT_EQ(StateOfNumber(n), word) << n;
  EXPECT_EQ(StartType(true), 2u);
  EXPECT_EQ(StartType(false), 3u);
}

// The parent's name is matched without regard to case but returned as spelled, so VELISTO stays
// VELISTO. A trailing separator is dropped before the parent is taken.
TEST(WindowsAdapters, OnlyAVelistoParentIsReset) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"C:\\ProgramData\\Velisto\\Rir Odazazedov", "C:\\ProgramData\\Velisto"},
      {"C:\\ProgramData\\VELISTO\\Rir Odazazedov\\", "C:\\ProgramData\\VELISTO"},
      {"C:\\Data\\Rir Odazazedov", std::nullopt},
      {"Velisto\\Rir", std::nullopt},  // the parent has no parent of its own
      {"\\Rir", std::nullopt},
      {"Rir", std::nullopt},
  };
  for (const auto& [folder, parent] : cases) EXPECT_EQ(VelistoParent(folder), parent) << folder;
}

}  // namespace
}  // namespace hub::service
