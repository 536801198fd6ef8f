#include "main/app.hpp"

int main(int argc, char** argv) { return tessaline::translator::run(argc, argv); }
