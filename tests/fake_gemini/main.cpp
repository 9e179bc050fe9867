// The fake model service as a program, for the browser tests:
//   fake_gemini [--port N]
// prints "PORT <n>" once it accepts connections and serves until SIGTERM.
#include <signal.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "fake_gemini/fake_gemini.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: fake_gemini [--port N]\n";
      return 2;
    }
  }
  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Image plugins are unloaded in order only with an application object.
  QCoreApplication application(argc, argv);
  quillfen::testing::FakeGemini server;
  if (!server.start(port)) {
    std::cerr << "fake_gemini: cannot listen on port " << port << "\n";
    return 1;
  }
  std::cout << "PORT " << server.port() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
