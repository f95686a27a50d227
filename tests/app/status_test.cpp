#include "app/status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json_io.hpp"

namespace app {
namespace {

TEST(StatusJson, DefaultRecordHasEveryKeyInFieldOrder) {
  EXPECT_EQ(write_status_json(Status{}),
            R"j({"version":"","site":"","game_dir":null,"flavors":[],"flavor":null,)j"
            R"j("addon_installed":false,"addon_version":null,"pack_version":null,"accounts":0,)j"
            R"j("queued":0,"refused":0,"registered":false,"install":null,"last_upload":null,)j"
            R"j("last_message":null,"totals":{},"last_counts":{},"batches_sent":0,)j"
            R"j("auctionator":false,"send_hotfix":false,"hotfix_last":null,"hotfix_message":null,)j"
            R"j("paused":false,"autostart":false,"busy":null,"retry_in":null,"errors":[],)j"
            R"j("update":null})j");
}

Status full_status() {
  Status s;
  s.version = "0.2.6";
  s.site = "https://site.example";
  s.game_dir = "/games/World of Warcraft";
  s.flavors = {
      {"_retail_", "/games/World of Warcraft/_retail_", true, true, true, "1.4.0", "2024.11"},
      {"_classic_", "/games/World of Warcraft/_classic_", false, false, false, std::nullopt,
       std::nullopt},
  };
  s.flavor = "_retail_";
  s.addon_installed = true;
  s.addon_version = "1.4.0";
  s.pack_version = "2024.11";
  s.accounts = 2;
  s.queued = 3;
  s.refused = 1;
  s.registered = true;
  s.install = "inst-1";
  s.last_upload = 1700000000;
  s.last_message = "Stored 2 batches";
  // Added out of order: written in byte order ("Z" before "a").
  s.totals = {{"loot", 5}, {"kills", 18446744073709551615ull}, {"Zeta", 1}};
  s.last_counts = {{"npcs", 2}};
  s.batches_sent = 7;
  s.auctionator = true;
  s.send_hotfix = true;
  s.hotfix_last = -5;
  s.hotfix_message = "Item cache \"sent\"\n";
  s.paused = true;
  s.autostart = true;
  s.busy = "Sending";
  s.retry_in = 0;
  s.errors = {"scan error", "Register: down (trying again at the next upload)"};
  s.update = Update{" 0.3.0 ", "https://dl.example/x.AppImage"};
  return s;
}

TEST(StatusJson, FullRecordIsWrittenExactly) {
  EXPECT_EQ(
      write_status_json(full_status()),
      R"j({"version":"0.2.6","site":"https://site.example","game_dir":"/games/World of Warcraft",)j"
      R"j("flavors":[{"name":"_retail_","path":"/games/World of Warcraft/_retail_",)j"
      R"j("preferred":true,"selected":true,"addon_installed":true,"addon_version":"1.4.0",)j"
      R"j("pack_version":"2024.11"},{"name":"_classic_","path":"/games/World of Warcraft/_classic_",)j"
      R"j("preferred":false,"selected":false,"addon_installed":false,"addon_version":null,)j"
      R"j("pack_version":null}],"flavor":"_retail_","addon_installed":true,)j"
      R"j("addon_version":"1.4.0","pack_version":"2024.11","accounts":2,"queued":3,"refused":1,)j"
      R"j("registered":true,"install":"inst-1","last_upload":1700000000,)j"
      R"j("last_message":"Stored 2 batches","totals":{"Zeta":1,"kills":18446744073709551615,)j"
      R"j("loot":5},"last_counts":{"npcs":2},"batches_sent":7,"auctionator":true,)j"
      R"j("send_hotfix":true,"hotfix_last":-5,"hotfix_message":"Item cache \"sent\"\n",)j"
      R"j("paused":true,"autostart":true,"busy":"Sending","retry_in":0,)j"
      R"j("errors":["scan error","Register: down (trying again at the next upload)"],)j"
      R"j("update":{"version":" 0.3.0 ","url":"https://dl.example/x.AppImage"}})j");
}

TEST(StatusJson, IsValidJsonThatReadsBackToTheSameValues) {
  const std::string text = write_status_json(full_status());
  auto value = json::read_json(text);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->find("retry_in")->as_unsigned(), 0u);
  EXPECT_EQ(value->find("update")->find("version")->as_string(), " 0.3.0 ");
  EXPECT_TRUE(value->find("busy")->is_string());
}

TEST(CloneStatus, GivesAnIndependentCopy) {
  Status original = full_status();
  Status copy = clone_status(original);
  EXPECT_EQ(copy, original);
  copy.flavors[0].name = "changed";
  copy.errors.push_back("more");
  copy.update->url = "other";
  EXPECT_EQ(original.flavors[0].name, "_retail_");
  EXPECT_EQ(original.errors.size(), 2u);
  EXPECT_EQ(original.update->url, "https://dl.example/x.AppImage");
}

}  // namespace
}  // namespace app
