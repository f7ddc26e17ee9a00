package veltrin.world.game;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import veltrin.world.JsonText;

// Stands in for the game. In its working folder (the instance) it:
//  1. reads the control file "veltrin-world-game.json" (optional): {"exit_code": n, "stay_ms": n,
//     "crash": true|false}; missing members mean 0, 0 and false;
//  2. writes "veltrin-world-game-record.json": its arguments, the whole command line of the
//     process, the working folder, class path, library path, the agent's argument (null without
//     an agent) and whether the native library "lwjgl" loaded from the library path;
//  3. without a control file and with a display (the demo), shows its window (GameWindow) and
//     exits when the player closes it; a window that cannot open is reported on standard error
//     and the stand-in goes on headless;
//  4. stays alive for "stay_ms" milliseconds;
//  5. with "crash", writes "crash-reports/crash-<time>-client.txt" and exits with "exit_code"
//     (255 when it is 0); otherwise exits with "exit_code".
public final class GameStandIn {
  private GameStandIn() {}

  public static void main(String[] args) throws Exception {
    System.out.println("[world] game stand-in started");
    System.err.println("[world] game stand-in writes to standard error too");
    String control = "";
    Path controlFile = Path.of("veltrin-world-game.json");
    if (Files.isRegularFile(controlFile)) {
      control = new String(Files.readAllBytes(controlFile), StandardCharsets.UTF_8);
    }
    boolean scripted = Files.isRegularFile(controlFile);
    long exitCode = number(control, "exit_code");
    long stayMs = number(control, "stay_ms");
    boolean crash = Pattern.compile("\"crash\"\\s*:\\s*true").matcher(control).find();

    boolean nativeLoaded;
    try {
      System.loadLibrary("lwjgl");
      nativeLoaded = true;
    } catch (Throwable t) {
      nativeLoaded = false;
    }

    Map<String, Object> record = new LinkedHashMap<>();
    record.put("args", Arrays.asList(args));
    record.put("command_line", commandLine());
    record.put("working_dir", Path.of("").toAbsolutePath().toString());
    record.put("class_path", System.getProperty("java.class.path"));
    record.put("library_path", System.getProperty("java.library.path"));
    record.put("java_home", System.getProperty("java.home"));
    record.put("agent_argument", System.getProperty("veltrin.world.agent"));
    record.put("native_loaded", nativeLoaded);
    Files.write(Path.of("veltrin-world-game-record.json"),
        JsonText.write(record).getBytes(StandardCharsets.UTF_8));

    if (!scripted) {
      try {
        if (GameWindow.displayNamed()) System.exit(GameWindow.run(args));
      } catch (Throwable t) {
        // A runtime without the desktop module, or a display that cannot be reached.
        System.err.println("[world] game stand-in has no window: " + t);
      }
    }

    if (stayMs > 0) Thread.sleep(stayMs);
    if (crash) {
      Path reports = Path.of("crash-reports");
      Files.createDirectories(reports);
      String stamp = LocalDateTime.now().format(DateTimeFormatter.ofPattern("yyyy-MM-dd_HH.mm.ss"));
      Files.write(reports.resolve("crash-" + stamp + "-client.txt"),
          ("---- Minecraft Crash Report ----\n// The world's game stand-in crashed on request.\n")
              .getBytes(StandardCharsets.UTF_8));
      System.err.println("[world] game stand-in crashed");
      System.exit(exitCode == 0 ? 255 : (int) exitCode);
    }
    System.exit((int) exitCode);
  }

  private static long number(String json, String key) {
    Matcher m = Pattern.compile("\"" + key + "\"\\s*:\\s*(-?\\d+)").matcher(json);
    return m.find() ? Long.parseLong(m.group(1)) : 0;
  }

  // The process's own argument list, program first (Linux).
  private static List<String> commandLine() {
    List<String> out = new ArrayList<>();
    try {
      byte[] raw = Files.readAllBytes(Path.of("/proc/self/cmdline"));
      int start = 0;
      for (int i = 0; i < raw.length; ++i) {
        if (raw[i] == 0) {
          out.add(new String(raw, start, i - start, StandardCharsets.UTF_8));
          start = i + 1;
        }
      }
    } catch (IOException e) {
      // an empty list says the command line could not be read
    }
    return out;
  }
}
