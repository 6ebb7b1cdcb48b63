// tarvel-serial-sim <model> [com=N] [latency=ms] [reply=percent] [key=value...]: serves a
// simulated logger on a pseudo-terminal, prints the terminal's path, and,
// with com=N, maps COM port N to it in the system profile. Each line of its
// standard input is a fault ("silent", "answer", "late 40", "reply 95",
// "garble longer 3", "unplug"); it runs until that input ends or it is
// stopped. reply=P: each measuring reply comes P % of the driver's reply
// window after its command.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/serial/sim_serial.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarvel-serial-sim ivrel|hulst|morsk|frell|corvo [com=N] [latency=ms] [reply=percent] [key=value...]\n");
    return 2;
  }
  int com = 0;
  long latency = -1, share = -1;
  std::vector<std::string> options;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("com=", 0) == 0) com = std::atoi(a.c_str() + 4);
    else if (a.rfind("latency=", 0) == 0) latency = std::atol(a.c_str() + 8);
    else if (a.rfind("reply=", 0) == 0) share = std::atol(a.c_str() + 6);
    else options.push_back(a);
  }
  std::string error;
  auto m = sim::serial::make_model(argv[1], options, &error);
  if (!m) {
    std::fprintf(stderr, "tarvel-serial-sim: %s\n", error.c_str());
    return 2;
  }
  sim::serial::logger l(std::move(m));
  if (!l.ok()) {
    std::fprintf(stderr, "tarvel-serial-sim: no pseudo-terminal\n");
    return 1;
  }
  if (latency >= 0) l.set_latency(uint32_t(latency));
  if (share >= 0) l.set_reply_share(uint32_t(share));
  if (com > 0 && !l.map_to(com)) std::fprintf(stderr, "tarvel-serial-sim: COM%d not mapped\n", com);
  std::printf("%s\n", l.device().c_str());
  std::fflush(stdout);
  std::string line;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      const size_t end = line.find(' ', at);
      const std::string w = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!w.empty()) words.push_back(w);
      at = end == std::string::npos ? line.size() : end + 1;
    }
    if (!words.empty() && !l.apply_event(words)) std::fprintf(stderr, "tarvel-serial-sim: unknown fault: %s\n", line.c_str());
    line.clear();
  }
  return 0;
}
