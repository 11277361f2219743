// zt: the engine's headless command-line tool.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  std::printf("zt %s - Vimu torrent engine (libzuptorrent)\n", ZUPTORRENT_VERSION);
  std::printf("usage: zt <command> [arguments]\n");
  return argc > 1 ? 2 : 0;
}
