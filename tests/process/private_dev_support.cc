// Puts the whole test process, before any test runs, into a mount namespace of its own whose /dev
// is a fresh tmpfs with only the harmless devices bound back in. The agents the tests start
// inherit it, so /dev/usb and its printers exist for them alone and the host's /dev is never
// touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class PrivateDev : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0)
        << "process tests need root to make a private mount namespace";
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    std::string host = "/tmp/qpa-host-dev-" + std::to_string(getpid());
    std::filesystem::create_directories(host);
    ASSERT_EQ(mount("/dev", host.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"), 0);
    for (const char* name : {"null", "zero", "random", "urandom", "full"}) {
      std::string target = std::string("/dev/") + name;
      int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      ASSERT_GE(fd, 0);
      close(fd);
      ASSERT_EQ(mount((host + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    // The host's /dev stays reachable only through this private mount; hide it again.
    umount2(host.c_str(), MNT_DETACH);
    std::filesystem::remove(host);
  }
};

[[maybe_unused]] const auto* const privateDev = ::testing::AddGlobalTestEnvironment(new PrivateDev);

}  // namespace
