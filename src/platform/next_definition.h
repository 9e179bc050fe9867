#pragma once
// A program that defines a shared library's function itself, to see the
// library's own calls of it, still hands each call on to the library's
// definition: this finds it.

namespace quillfen::platform {

// The definition of the C function `name` that comes after the program's own
// in symbol lookup; null when there is none, or where a library's calls never
// reach the program's definition (Windows: a DLL binds its own calls).
void* next_definition(const char* name);

}  // namespace quillfen::platform
