/*
 * Process entry point: hands the command line unchanged to run().
 */
#include "run.h"

int main(int argc, char** argv) {
  halvorn::gtk::run(argc, argv);
}
