#pragma once
// The movie files this process is writing. Cameras may share a target
// directory and a name pattern; a camera claims the name of a movie before it
// opens the file and gives it back once the file is closed, so that no two
// cameras ever write one file. Safe to call from any thread.

// Claims path (the full name, extension included) for the caller; false when
// a movie open in this process already has it.
bool movie_file_claim(const char *path);
// Gives back a name claimed before.
void movie_file_release(const char *path);
