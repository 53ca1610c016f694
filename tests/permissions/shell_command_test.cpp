/*
 * Pins the two stages that decide whether a shell line may count as read-only. split_shell_command
 * cuts a line into simple commands or returns nullopt when words alone can't tell what it would
 * do; is_read_only_command then judges the whole line, and is_read_only_invocation a single
 * command's words. Tables of lines and expected results cover most rules, and the last two tests
 * feed in very long and pseudo-random lines. Both stages lean towards refusal, so a new case that
 * turns from false to true deserves more thought than the reverse.
 */
#include "permissions/shell_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::permissions {
namespace {

using Split = std::vector<SimpleCommand>;

// An expected value holds one inner list per simple command, with quotes and escapes already
// removed from its words.
struct SplitCase {
  std::string line;
  std::optional<Split> expected;  // nullopt: unclassifiable
};

TEST(ShellSplit, SplitsQuotesEscapesAndSeparators) {
  // Accepted redirections leave no trace in the words: "cat file > /dev/null" yields just cat and
  // file. Shell keywords are not interpreted here, so "do cat $f" stays one command whose first
  // word is "do". A "#" starts a comment at the beginning of a word only, which is why "a#b"
  // survives whole.
  const std::vector<SplitCase> cases = {
      {"ls -la | grep foo && wc -l file; echo done",
       Split{{"ls", "-la"}, {"grep", "foo"}, {"wc", "-l", "file"}, {"echo", "done"}}},
      {"git log --oneline -n 5", Split{{"git", "log", "--oneline", "-n", "5"}}},
      {"echo 'a b' \"c d\" e\\ f", Split{{"echo", "a b", "c d", "e f"}}},
      {"echo ''", Split{{"echo", ""}}},
      {"echo '$(x)'", Split{{"echo", "$(x)"}}},
      {"echo \"a\\\"b\"", Split{{"echo", "a\"b"}}},
      {"a || b\nc", Split{{"a"}, {"b"}, {"c"}}},
      {"ls \\\n  -la", Split{{"ls", "-la"}}},
      {"ls # a comment; rm x", Split{{"ls"}}},
      {"# only this\nls", Split{{"ls"}}},
      {"echo a#b", Split{{"echo", "a#b"}}},
      {"ls $HOME", Split{{"ls", "$HOME"}}},
      {"cat *.txt", Split{{"cat", "*.txt"}}},
      {"grep -r x *", Split{{"grep", "-r", "x", "*"}}},
      {"$CMD", Split{{"$CMD"}}},
      {"ls [ab]*", Split{{"ls", "[ab]*"}}},
      {"[ -f x ]", Split{{"[", "-f", "x", "]"}}},
      {"echo ${HOME}", Split{{"echo", "${HOME}"}}},
      {"git show a{b", Split{{"git", "show", "a{b"}}},
      {"echo x}", Split{{"echo", "x}"}}},
      {"cmd 2>&1", Split{{"cmd"}}},
      {"cmd 2> /dev/null", Split{{"cmd"}}},
      {"cmd &>/dev/null", Split{{"cmd"}}},
      {"cmd >>/dev/null", Split{{"cmd"}}},
      {"cat file > /dev/null", Split{{"cat", "file"}}},
      {"cmd 1>&2", Split{{"cmd"}}},
      {"for f in *; do cat $f; done",
       Split{{"for", "f", "in", "*"}, {"do", "cat", "$f"}, {"done"}}},
      {"echo\u00a0hi", Split{{"echo", "hi"}}},  // no-break space is white space
      {"echo $", Split{{"echo", "$"}}},
      {"echo a$.b", Split{{"echo", "a$.b"}}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(split_shell_command(c.line), c.expected) << c.line;
  }
}

TEST(ShellSplit, RefusesWhatNoWordLevelRuleCanSeeThrough) {
  // Lines without a command are refused as well, so a caller never has to handle an empty list.
  // The rest run something hidden, write or read through a redirection, are incomplete, or pass a
  // word the shell would still expand to a program that might do harm with it. Thus "rm -rf *" is
  // refused although "grep -r x *" splits.
  for (const std::string line : {
           "",
           "   ",
           "# a comment only",
           "cat file > out.txt",
           "cmd 3>/dev/null",
           "cmd >| /dev/null",
           "echo hi>/dev/null",  // "hi" is read as the descriptor
           "cmd 2>&-",
           "cmd >& /dev/null",
           "cmd 1>&1",
           "echo $(rm -rf ~)",
           "echo `id`",
           "echo \"$(id)\"",
           "echo \"`id`\"",
           "echo $'x'",
           "echo $\"x\"",
           "sleep 1 &",
           "cat < file",
           "cat <<'EOF'\nhello\nEOF",  // heredocs and here-strings read input
           "python3 - <<EOF\nprint(1)\nEOF",
           "grep x <<< \"$text\"",
           "(ls)",
           "{ ls; }",
           "a |& b",
           "echo 'open",
           "echo \"open",
           "echo \"ends in backslash\\",
           "ls \\",
           "git log $REV",
           "rm -rf *",
           "cp [ab]* d",
           "git diff HEAD~{1,2}",
           "git show {1..3}",
           "rm \"$TARGET\"",
           "cat x >$FILE",
           "npm test -- *",
       }) {
    EXPECT_EQ(split_shell_command(line), std::nullopt) << line;
  }
}

TEST(ShellSplit, RiskyWordsReachOnlyHarmlessPrograms) {
  // The program is found past leading keywords; cd and for take any word.
  EXPECT_TRUE(split_shell_command("if cat $f; then echo ok; fi"));
  EXPECT_TRUE(split_shell_command("cd $DIR"));
  EXPECT_TRUE(split_shell_command("time ls *"));
  // "time" is skipped as a leading keyword, so the program being judged is rm. Stopping at "time"
  // would let the glob through.
  EXPECT_FALSE(split_shell_command("time rm *"));
  // Each simple command is checked by itself: "while true" passes, but "do rm $x" leads to rm with
  // a variable and sinks the whole line.
  EXPECT_FALSE(split_shell_command("while true; do rm $x; done"));
  // A risky word that is itself the program is left to the classifier.
  EXPECT_TRUE(split_shell_command("$EDITOR file"));
  // Splitting succeeds, but a program name that is known only at run time can't be recognised, so
  // the line is not read-only.
  EXPECT_FALSE(is_read_only_command("$EDITOR file"));
}

struct ReadOnlyCase {
  std::string line;
  bool read_only;
};

TEST(ReadOnlyClassifier, CommandLines) {
  // One failing command makes a whole line false, as "do rm x" does in the while loop. A program
  // must be a plain known name: a path such as "/bin/ls" or a leading assignment is refused.
  // "--version" counts only as the sole argument, and the short help forms depend on the program,
  // since "-h" is accepted for git but not for rm or shutdown. Operands are counted after option
  // values: in "uniq -f 1 a b" the 1 belongs to -f, leaving b as an output file, while in "xxd -c
  // 16 in" one operand remains.
  const std::vector<ReadOnlyCase> cases = {
      // Always harmless programs, pipelines, keywords.
      {"ls -la | grep foo && wc -l file; echo done", true},
      {"cat package.json | jq .scripts", true},
      {"head -n 50 src/main.cpp", true},
      {"time ls", true},
      {"time", false},
      {"for f in *; do cat $f; done", true},
      {"while true; do rm x; done", false},
      {"if test -f x; then cat x; else echo none; fi", true},
      {"[ -f x ]", true},
      {"! grep -q x file", true},
      {"FOO=1 ls", false},
      {"/bin/ls", false},
      {"./configure", false},
      {"-ls", false},
      {"$CMD", false},
      {"echo '$(x)'", true},
      {"cat file > out.txt", false},
      {"ls 2>/dev/null", true},
      {"grep -rn \"TODO\" src 2>&1 | head -20", true},
      // Help and version words.
      {"rm --version", true},
      {"rm --help", true},
      {"rm --version x", false},
      {"git -h", true},
      {"python3 -V", true},
      {"java -version", true},
      {"rm -h", false},
      {"shutdown -h", false},
      {"halt -h", false},
      {"reboot -V", false},
      {"poweroff -version", false},
      {"sort -h", true},  // sort reads
      {"tar -h", false},
      // Program table rows.
      {"sort -n file", true},
      {"sort --out=x file", false},
      {"sort -no x file", false},
      {"sort --compress-program=gzip big", false},
      {"tree -L 2", true},
      {"tree -R", false},
      {"tree -o out.txt", false},
      {"uniq a", true},
      {"uniq -f 1 a b", false},
      {"uniq -c in", true},
      {"xxd file", true},
      {"xxd -r hex", false},
      {"xxd in out", false},
      {"xxd -c 16 in", true},
      {"rg --pre cat x", false},
      {"rg --pre=cat x", false},
      {"rg -n foo src", true},
      {"fd -e cpp", true},
      {"fd -x rm", false},
      {"fd --exec-batch rm", false},
      {"ag --pager less x", false},
      {"ag foo", true},
      {"cd src", true},
      {"cd a b", false},
      {"find . -name '*.o'", true},
      {"find . -name '*.o' -delete", false},
      {"find . -exec rm {} +", false},
      {"file -C x", false},
      {"file a.out", true},
      {"arch", true},
      {"arch -x86_64 sh", false},
      {"npm ls --depth=0", true},
      {"npm install", false},
      {"pnpm why react", true},
      {"yarn -v", true},
      {"bun run build", false},
      {"cargo tree", true},
      {"cargo build", false},
      {"cargo metadata --format-version 1", true},
      {"brew list", true},
      {"brew install jq", false},
      {"docker ps -a", true},
      {"docker run -it ubuntu", false},
      {"kubectl get pods", true},
      {"kubectl delete pod x", false},
      {"rustup toolchain list", true},
      {"rustup toolchain install nightly", false},
      {"rustup show", true},
      {"sysctl kern.maxfiles", true},
      {"sysctl -w a=1", false},
      {"sysctl a=1", false},
      {"sysctl -p", false},
      {"sysctl -p /etc/sysctl.conf", false},
      {"sysctl --load=/etc/x.conf", false},
      {"sysctl --system", false},
      {"sysctl -a", true},
      {"spctl --assess app", true},
      {"spctl --disable", false},
      {"lipo -info bin", true},
      {"lipo -info -create a b", false},
      {"codesign -dv app", true},
      {"codesign -dvvv app", true},
      {"codesign -s id app", false},
      {"xcodebuild -version", true},
      {"xcodebuild build", false},
      {"make", false},
      {"npm test", false},
      {"python3 script.py", false},
  };
  // The line is streamed into the message, as the table gives a failing case no other name.
  for (const ReadOnlyCase& c : cases) {
    EXPECT_EQ(is_read_only_command(c.line), c.read_only) << c.line;
  }
}

TEST(ReadOnlyClassifier, GitSubcommandsAndOptions) {
  // Options before the subcommand are stepped over when harmless, so "-C repo" passes, while "-c"
  // is refused because it sets configuration. One writing option outweighs a listing one, as in
  // "git tag -l -d v1". For branch the operands matter too: "feature" alone would create a branch,
  // with "-a" a single one is accepted, and two are refused again.
  const std::vector<ReadOnlyCase> cases = {
      {"git status", true},
      {"git -C repo status", true},
      {"git --no-pager log -p", true},
      {"git -c x=y status", false},
      {"git", false},
      {"git -P", false},
      {"git log --oneline --graph", true},
      {"git diff --stat HEAD~1", true},
      {"git diff --output=patch.txt", false},
      {"git diff --ext-diff", false},
      {"git show -O order.txt", false},
      {"git log -o x", false},
      {"git grep -n foo", true},
      {"git grep -O vim foo", false},
      {"git tag", true},
      {"git tag -l 'v*'", true},
      {"git tag v1.0", false},
      {"git tag -l -d v1", false},
      {"git config --get user.name", true},
      {"git config --list", true},
      {"git config user.name x", false},
      {"git config --get --unset x", false},
      {"git stash list", true},
      {"git stash", false},
      {"git stash pop", false},
      {"git worktree list", true},
      {"git worktree add ../x", false},
      {"git submodule status", true},
      {"git submodule update", false},
      {"git reflog", true},
      {"git reflog show main", true},
      {"git reflog -n 5", true},
      {"git reflog expire --all", false},
      {"git remote", true},
      {"git remote -v", true},
      {"git remote get-url origin", true},
      {"git remote add x y", false},
      {"git branch", true},
      {"git branch -a", true},
      {"git branch -a feature", true},
      {"git branch --show-current", true},
      {"git branch feature", false},
      {"git branch -u origin/x", false},
      {"git branch --set-upstream-to=origin/x", false},
      {"git branch -D old", false},
      {"git branch -a x y", false},
      {"git rev-parse --abbrev-ref HEAD", true},
      {"git ls-files -m", true},
      {"git commit -m x", false},
      {"git push", false},
      {"git checkout main", false},
      {"git add .", false},
      {"git reset --hard", false},
  };
  for (const ReadOnlyCase& c : cases) {
    EXPECT_EQ(is_read_only_command(c.line), c.read_only) << c.line;
  }
}

TEST(ReadOnlyClassifier, GhSubcommandsAndApi) {
  // Most cases turn on the pair of group and action, so "pr view" passes and "pr merge" does not.
  // "gh api" sends a GET unless told otherwise; a method option, a field or an input body can turn
  // the request into a write, so each of these is refused.
  const std::vector<ReadOnlyCase> cases = {
      {"gh", false},
      {"gh pr view 12", true},
      {"gh pr list --state open", true},
      {"gh run view 5 --log", true},
      {"gh issue status", true},
      {"gh pr checks", true},
      {"gh pr create --fill", false},
      {"gh pr merge 3", false},
      {"gh repo clone x", false},
      {"gh auth status", true},
      {"gh auth status -t", false},  // prints the token
      {"gh auth status --show-token", false},
      {"gh auth login", false},
      {"gh api repos/o/r", true},
      {"gh api repos/o/r/pulls --paginate", true},
      {"gh api -X POST repos/o/r/issues", false},
      {"gh api --method=PATCH x", false},
      {"gh api -f title=x repos/o/r/issues", false},
      {"gh api -F n=1 x", false},
      {"gh api --input body.json x", false},
      {"gh api --raw-field a=b x", false},
  };
  for (const ReadOnlyCase& c : cases) {
    EXPECT_EQ(is_read_only_command(c.line), c.read_only) << c.line;
  }
}

TEST(ReadOnlyClassifier, SimpleCommandEdges) {
  // These calls pass word lists directly, which reaches shapes the splitter does not produce, such
  // as a command with no words.
  EXPECT_FALSE(is_read_only_invocation({}));
  EXPECT_TRUE(is_read_only_invocation({"for", "x"}));
  // The loop variable must be a valid shell name, and a name can't start with a digit.
  EXPECT_FALSE(is_read_only_invocation({"for", "1x"}));
  EXPECT_TRUE(is_read_only_invocation({"for", "x", "in", "a", "b"}));
  // After the variable, the next word has to be "in"; anything else is not a loop header.
  EXPECT_FALSE(is_read_only_invocation({"for", "x", "y"}));
  // "do" may stand alone because a newline or semicolon can separate it from its body, which is
  // then judged as a command of its own. "if" on its own is refused below.
  EXPECT_TRUE(is_read_only_invocation({"do"}));
  EXPECT_TRUE(is_read_only_invocation({"fi"}));
  // A closing keyword takes no words, so anything after it makes the command unknown.
  EXPECT_FALSE(is_read_only_invocation({"fi", "x"}));
  EXPECT_FALSE(is_read_only_invocation({"if"}));
}

// Long runs of brackets and braces are scanned once each, and still judged
// by what follows them.
TEST(ShellSplit, LongRunsOfBracketsAndBraces) {
  // The length makes repeated scanning visible: searching for the closing bracket anew from each
  // "[" would take about 45 billion steps.
  const std::string brackets(300000, '[');
  EXPECT_TRUE(split_shell_command("ls " + brackets));
  // The closing bracket at the very end turns the run into a glob pattern, and cp is not a program
  // that may receive one.
  EXPECT_FALSE(split_shell_command("cp " + brackets + "] d"));
  const std::string braces(300000, '{');
  // Braces without a comma or a ".." expand to nothing else, so the word stays literal. The next
  // two lines add one of these just before the closing brace, and that alone changes the answer.
  EXPECT_TRUE(split_shell_command("git show a" + braces + "}"));
  EXPECT_FALSE(split_shell_command("git show a" + braces + ",}"));
  EXPECT_FALSE(split_shell_command("git show a" + braces + "..}"));
  // A harmless group must not hide an expanding one, whichever of them comes first in the word.
  EXPECT_EQ(split_shell_command("git show a{,}b{x}"), std::nullopt);
  EXPECT_EQ(split_shell_command("git show a{x}b{,}"), std::nullopt);
  EXPECT_TRUE(split_shell_command("git show a{x}b{y}"));
  // With 50000 keywords before the program and 50000 risky words after it, looking the program up
  // again for each word would cost 2.5 billion steps. The pair of checks also shows that the real
  // program is still found at the end of the run: ls passes and rm does not.
  std::string keywords;
  for (int i = 0; i < 50000; ++i) keywords += "if ";
  std::string risky;
  for (int i = 0; i < 50000; ++i) risky += " $x";
  EXPECT_TRUE(split_shell_command(keywords + "ls" + risky));
  EXPECT_FALSE(split_shell_command(keywords + "rm" + risky));
}

// Lines built from shell metacharacters, quotes and non-ASCII text: the
// splitter never reads past the line and never yields an empty command.
TEST(ShellSplit, ArbitraryLinesSplitSafely) {
  // Some pieces are deliberately broken: "\xC3" and "\xA9" are the halves of one UTF-8 character
  // and can land apart or at the end of a line. "\xE2\x80\x83" is a complete wide space, and "&1"
  // and "/dev/null" make valid redirections likely enough to occur.
  const std::vector<std::string> pieces = {
      "a",  " ",   "\t", "\n", ";", "&", "|",         ">",    "<",    "2",
      "&1", "$",   "{",  "}",  "(", ")", "[",         "]",    "*",    "?",
      "#",  "'",   "\"", "\\", "`", "-", "/dev/null", "\xC3", "\xA9", "\xE2\x80\x83",
      "ls", "git", "="};
  // A fixed seed gives the same lines in each run, so a failure can be repeated. The unsigned
  // 32-bit arithmetic wraps around, which is well defined.
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after very few steps, so they are dropped before
    // the callers take a remainder.
    return seed >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    // Gives 0 to 11 pieces, so the empty line comes up as well.
    const std::size_t length = next() % 12;
    for (std::size_t i = 0; i < length; ++i) line += pieces[next() % pieces.size()];
    // A refusal is a valid outcome for any line and is not checked further. Just the accepted
    // lines must hold at least one command, each with at least one word.
    if (auto commands = split_shell_command(line)) {
      ASSERT_FALSE(commands->empty()) << line;
      for (const SimpleCommand& command : *commands) ASSERT_FALSE(command.empty()) << line;
    }
    (void)is_read_only_command(line);
  }
}

}  // namespace
}  // namespace quorvel::permissions
