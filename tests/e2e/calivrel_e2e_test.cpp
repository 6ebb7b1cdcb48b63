// CalIvrel run as an operator runs it, without a screen: a ui script fills
// in the form and presses Program, then Read, then Close; a simulation file
// serves an Ivrel logger on COM2.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run_program.h"

namespace {

TEST(CalIvrelProgram, ProgramsALoggerAndReadsTheValuesBack) {
  e2e::temp_folder work;
  e2e::write_file(work.file("sim.txt"), "serial COM2 ivrel\n");
  e2e::write_file(work.file("script.txt"),
                  "dialog 1 select 301 COM2\ndialog 1 set 201 5\ndialog 1 set 202 95\ndialog 1 press 401\n"
                  "dialog 1 press 402\ndialog 1 press 403\n");
  const std::string command = "TARVEL_HOME='" + work.file("home") + "' XDG_RUNTIME_DIR='" + work.file("home") +
                              "' TARVEL_SIM='" + work.file("sim.txt") + "' TARVEL_UI_SCRIPT='" +
                              work.file("script.txt") + "' timeout 60 '" TARVEL_BIN_DIR "/CalIvrel' 2>&1";
  std::string output;
  EXPECT_EQ(e2e::run_shell(command, output), 0) << output;
  EXPECT_NE(output.find("status: Programmed sucessfully"), std::string::npos) << output;
  EXPECT_NE(output.find("status:  Low 5.00"), std::string::npos) << output;
  EXPECT_NE(output.find("status2:  High 95.00"), std::string::npos) << output;
}

}  // namespace
