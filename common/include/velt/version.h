#pragma once
// Reads a module's version block and gives its product version as dotted numbers.
// Results point into static storage valid until the next call of the same routine.

// A module handle is a dlopen handle, or nullptr for the program itself.
void SelectModule(void* module);
// Selects the module that contains the given address (a plug-in passes one of its own).
void SelectModuleOf(const void* address);
const char* GetVersionValue(const char* key);
void DotVersion(char* out, const char* in);
const char* GetProductVersion();

char* TrimRight(char* text);
char* TrimLeft(char* text);
int IndexOf(const char* text, char c);
const char* Left(const char* text, int n);
const char* Mid(const char* text, int start, int n);
