// The launcher's entry point: hands the process to run() on the GTK shell.
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "platform/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  static pelorin::GtkShell shell(argc, argv);
  const int code = pelorin::run(shell);
  // Workers of the task runtime may still be waiting on children or sockets;
  // the process ends here without tearing down what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
