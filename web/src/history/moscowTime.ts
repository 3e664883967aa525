// Imported first by the history tests: local days and times are read in
// Moscow (UTC+3, no daylight saving), whatever zone the machine runs in.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "Europe/Moscow";
