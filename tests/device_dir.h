// A private scratch directory for printer tests: it stands in for /dev/usb (and whatever lies
// beside it) and is removed with everything in it when the test ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

class DeviceDir {
 public:
  DeviceDir() {
    char pattern[] = "/tmp/qpa-printers-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    // The resolved form, so link targets compare with the paths built here.
    root_ = std::filesystem::canonical(made ? made : "/tmp").string();
    // Searchable by everyone, so a test may act as an unprivileged user inside it.
    ::chmod(root_.c_str(), 0755);
  }
  ~DeviceDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  DeviceDir(const DeviceDir&) = delete;
  DeviceDir& operator=(const DeviceDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  void makeDir(std::string_view relative) const {
    std::filesystem::create_directories(path(relative));
  }
  void writeFile(std::string_view relative, std::string_view content = {},
                 mode_t mode = 0644) const {
    const std::string p = path(relative);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
  }
  void makeFifo(std::string_view relative) const {
    ASSERT_EQ(::mkfifo(path(relative).c_str(), 0600), 0);
  }
  void link(std::string_view relative, const std::string& target) const {
    std::filesystem::create_symlink(target, path(relative));
  }
  std::string readFile(std::string_view relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};
