// Figures of the benchmarks: a set of measurements with its median and spread, and the CPU
// time of processes, process trees and threads read from /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench_measures {

struct Figures {
  std::vector<double> values;

  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  // The value at `p` (0 to 1) of the sorted values, without interpolation.
  double at(double p) const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
  }
  double median() const { return at(0.5); }
  // "median M (quartiles Q1-Q3, range MIN-MAX, n=N)" with `digits` decimals and `unit`.
  std::string text(const char* unit = "", int digits = 1) const {
    char line[240];
    std::snprintf(line, sizeof line, "median %.*f%s (quartiles %.*f-%.*f, range %.*f-%.*f, n=%zu)", digits,
                  median(), unit, digits, at(0.25), digits, at(0.75), digits, at(0), digits, at(1), values.size());
    return line;
  }
};

// The fields after the command name of a /proc stat line (the name may hold spaces).
inline std::vector<std::string> stat_fields(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// User and system time of a whole process (every thread, also those that ended), in
// seconds; 0 once it is gone.
inline double process_cpu_seconds(pid_t pid) {
  const auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  if (f.size() < 13) return 0;  // utime and stime are the 12th and 13th after the name
  return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
}

inline std::vector<pid_t> numbered_entries(const std::string& folder) {
  std::vector<pid_t> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(pid_t(std::stol(e->d_name)));
    closedir(d);
  }
  return out;
}

// The process and all its descendants alive now.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (pid_t p : numbered_entries("/proc")) {
    const auto f = stat_fields("/proc/" + std::to_string(p) + "/stat");
    if (f.size() > 1) children[pid_t(std::stol(f[1]))].push_back(p);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  return tree;
}

// CPU seconds of each process of a tree, by pid, so that two readings can be compared
// process by process (one that started in between counts from zero).
inline std::map<pid_t, double> tree_cpu(pid_t root) {
  std::map<pid_t, double> out;
  for (pid_t p : process_tree(root)) out[p] = process_cpu_seconds(p);
  return out;
}

inline double tree_cpu_between(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double sum = 0;
  for (const auto& [p, s] : after) {
    auto it = before.find(p);
    sum += s - (it == before.end() ? 0 : it->second);
  }
  return sum;
}

// Run time of each live thread of a process in seconds, by thread id, with its name and
// the kernel function it waits in (which tells unnamed threads apart: ep_poll, futex...).
struct ThreadTime {
  std::string name, waits_in;
  double seconds = 0;
};
inline std::map<pid_t, ThreadTime> thread_times(pid_t pid) {
  std::map<pid_t, ThreadTime> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  for (pid_t tid : numbered_entries(base)) {
    ThreadTime t;
    std::ifstream comm(base + std::to_string(tid) + "/comm");
    std::getline(comm, t.name);
    std::ifstream wchan(base + std::to_string(tid) + "/wchan");
    std::getline(wchan, t.waits_in);
    std::ifstream sched(base + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    if (!(sched >> ns)) continue;
    t.seconds = double(ns) / 1e9;
    out[tid] = t;
  }
  return out;
}

}  // namespace bench_measures
