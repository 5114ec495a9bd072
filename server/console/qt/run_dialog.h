#pragma once
// Runs the test console's dialog on the calling thread, which becomes the thread of the
// user interface: it builds the application object when there is none, shows the dialog
// modally and returns when the dialog is closed or stopFd becomes readable.
#include <functional>

void RunServerDialog(const std::function<int()>& port, int stopFd);
