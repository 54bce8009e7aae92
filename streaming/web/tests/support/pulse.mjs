// A private PulseAudio for the browser tests and benches that hear the
// desktop: its own socket and folders under /tmp, anonymous access, two null
// sinks at 48 kHz ("speakers", the default, described as Speakers, and
// "loopback", described as Loopback, where the microphone relay plays) and a
// "mic" source over the loopback sink's monitor. Like the harness's other
// children it is killed by PID on stop(), after the file's last test and on
// exit, and the kernel kills it when this process dies in any other way, so
// a crashed test leaves no sound server behind.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, closeSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cleanEnv, run, terminate, track, waitUntil } from './harness.mjs';

// Run through setpriv so that the kernel kills them with this process
// however it ends: a fatal uncaught exception skips the harness's exit
// handler, and nothing of ours runs after a SIGKILL. setpriv execs the
// program, so the PID tracked is the program's own.
const orphanProof = (file, args) => ['setpriv', ['--pdeathsig', 'KILL', '--', file, ...args]];

const CONFIG = (socket) => [
  `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
  'load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers',
  'load-module module-null-sink sink_name=loopback rate=48000 sink_properties=device.description=Loopback',
  'load-module module-remap-source source_name=mic master=loopback.monitor source_properties=device.description=Microphone',
  'set-default-sink speakers',
  '',
].join('\n');

// Resolves once a client is answered: {env, serverEnv, socket, dir, log(),
// spawnClient(file, args, options), play, record, stop()}. `env` is what any client needs
// (PULSE_SERVER, PULSE_COOKIE, HOME, XDG_RUNTIME_DIR); `serverEnv` is the
// part to give kavro, which keeps its own HOME. Throws when it cannot start.
export async function startPulse() {
  const dir = mkdtempSync(join(tmpdir(), 'kavro-pulse-'));
  const socket = join(dir, 'native');
  const home = join(dir, 'home');
  const runDir = join(dir, 'run');
  for (const d of [home, runDir]) mkdirSync(d);
  const script = join(dir, 'server.pa');
  writeFileSync(script, CONFIG(socket));
  const logPath = join(dir, 'server.log');
  const serverEnv = { PULSE_SERVER: `unix:${socket}`, PULSE_COOKIE: join(home, 'cookie') };
  const env = { ...serverEnv, HOME: home, XDG_RUNTIME_DIR: runDir };
  const log = () => { try { return readFileSync(logPath, 'utf8').trim(); } catch { return ''; } };

  const out = openSync(logPath, 'w');
  let child;
  try {
    child = track(spawn(...orphanProof('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
      '--use-pid-file=no', '--realtime=no', '--high-priority=no', '--no-cpu-limit', '--log-target=stderr', '-F', script]),
    { env: cleanEnv({ HOME: home, XDG_RUNTIME_DIR: runDir }), stdio: ['ignore', out, out] }));
  } finally {
    closeSync(out);
  }
  let failed = null;
  child.once('error', (err) => { failed = `cannot run pulseaudio: ${err.message}`; });
  child.once('exit', (code, sig) => { failed ??= `pulseaudio exited (${code ?? sig})`; });

  const stop = async () => {
    await terminate(child, 3000);
    rmSync(dir, { recursive: true, force: true });
  };
  // The children a test runs against this server (pacat, parec), tracked too.
  const spawnClient = (file, args, options = {}) =>
    track(spawn(...orphanProof(file, args), { stdio: ['ignore', 'pipe', 'pipe'], ...options, env: cleanEnv(env) }));

  const format = ['--raw', '--format=s16le', '--rate=48000', '--channels=1'];
  // pacat playing mono s16le into `device`: the file `file`, or what is
  // written to the child's stdin when there is none.
  const play = (device, { file, latencyMs = 20 } = {}) =>
    spawnClient('pacat', [...format, `--latency-msec=${latencyMs}`, `--device=${device}`, ...(file ? [file] : [])],
      { stdio: [file ? 'ignore' : 'pipe', 'ignore', 'pipe'] });
  // parec recording `device` as mono s16le: samples() is all of it so far,
  // and `chunks` says when each piece arrived ({t: Date.now(), end: the
  // sample count after it}).
  const record = (device, { latencyMs = 20 } = {}) => {
    const child = spawnClient('parec', [...format, `--latency-msec=${latencyMs}`, `--device=${device}`]);
    const parts = [];
    const chunks = [];
    let bytes = 0;
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.on('data', (d) => {
      parts.push(d);
      bytes += d.length;
      chunks.push({ t: Date.now(), end: Math.floor(bytes / 2) });
    });
    const samples = () => {
      const b = Buffer.concat(parts);
      parts.splice(0, parts.length, b);
      return b.subarray(0, b.length - (b.length % 2));
    };
    return { child, chunks, samples, frames: () => Math.floor(bytes / 2), stderr: () => stderr, stop: () => terminate(child) };
  };

  try {
    await waitUntil(async () => {
      if (failed) throw new Error(failed);
      if (!existsSync(socket)) return false;
      try { await run('pactl', ['info'], { env: cleanEnv(env), timeout: 10000 }); return true; } catch { return false; }
    }, 30000, 'pulseaudio to answer');
  } catch (err) {
    const why = `cannot start PulseAudio: ${err.message}\n${log()}`;
    await stop();
    throw new Error(why);
  }
  return { env, serverEnv, socket, dir, log, spawnClient, play, record, stop };
}
