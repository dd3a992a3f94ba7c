#include <windows.h>

#include <cstdio>
#include <iostream>

#include "platform/app_console.h"

namespace brivo::platform {

void showLogConsole() {
  // Already a console program (debug build, or started with one).
  if (GetConsoleWindow() != nullptr) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole()) return;
  SetConsoleOutputCP(CP_UTF8);
  FILE* f = nullptr;
  freopen_s(&f, "CONOUT$", "w", stdout);
  freopen_s(&f, "CONOUT$", "w", stderr);
  freopen_s(&f, "CONIN$", "r", stdin);
  std::cout.clear();
  std::cerr.clear();
  std::cin.clear();
}

}  // namespace brivo::platform
