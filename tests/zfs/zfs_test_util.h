// Small helpers shared by the ZFS test programs: a work directory per test
// case inside the build tree, and running a command with its status and
// both output streams captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "zfs_test_pool.h"

inline std::string test_work_dir() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = std::string(ZFS_TEST_WORK_DIR) + "/" + info->test_suite_name() + "." + info->name();
    std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot make " << dir;
    return dir;
}

struct run_result {
    int status;  // exit status, 128 + signal after a crash
    std::string out;
    std::string err;
};

inline run_result run_command(const std::string &command, const std::string &dir) {
    std::string out_path = dir + "/stdout.txt", err_path = dir + "/stderr.txt", status_path = dir + "/status.txt";
    // The error stream goes through a pipe: a program that reopens
    // /dev/stderr (the module driver's log) then cannot overwrite its own
    // earlier lines in a file.
    std::string full = "{ " + command + " 2>&1 1>&3 3>&-; echo $? >'" + status_path + "'; } 3>'" + out_path +
                       "' | cat >'" + err_path + "'";
    run_result r;
    r.status = system(full.c_str()) == 0 ? atoi(reinterpret_cast<const char *>(read_file(status_path).data())) : -1;
    byte_vector out = read_file(out_path), err = read_file(err_path);
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
}

// The value of "key=" in the driver's key=value lines, or "".
inline std::string fact(const std::string &out, const std::string &key) {
    size_t at = out.find(key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}
