// Line drawings in the current text colour, hidden from assistive technology.
import type { Theme } from './bridge';

interface IconProps {
  size: number;
  box: number;
  stroke: number;
  children: preact.ComponentChildren;
}

function Icon({ size, box, stroke, children }: IconProps) {
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox={`0 0 ${box} ${box}`}
      fill="none"
      stroke="currentColor"
      stroke-width={stroke}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export function HelpIcon() {
  return (
    <Icon size={13} box={24} stroke={2.4}>
      <circle cx="12" cy="12" r="9.5" />
      <path d="M9.2 9.3a2.9 2.9 0 0 1 5.6 1c0 1.9-2.8 2.5-2.8 4.2" />
      <path d="M12 17.6h.01" />
    </Icon>
  );
}

export function DiagnosticsIcon() {
  return (
    <Icon size={13} box={24} stroke={2.4}>
      <path d="M14.7 6.3a4.5 4.5 0 0 0 5.9 5.9L12.3 20.5a2.1 2.1 0 0 1-3-3l8.3-8.3" />
      <path d="M14.7 6.3 18 3a4.5 4.5 0 0 1 3 3l-3.3 3.3" />
    </Icon>
  );
}

function SunIcon() {
  return (
    <Icon size={13} box={14} stroke={1.4}>
      <circle cx="7" cy="7" r="2.4" />
      <path d="M7 1.2v1.3M7 11.5v1.3M1.2 7h1.3M11.5 7h1.3M2.9 2.9l.9.9M10.2 10.2l.9.9M2.9 11.1l.9-.9M10.2 3.8l.9-.9" />
    </Icon>
  );
}

function MoonIcon() {
  return (
    <Icon size={13} box={14} stroke={1.4}>
      <path d="M11.8 8.6A5 5 0 0 1 5.4 2.2a5 5 0 1 0 6.4 6.4Z" />
    </Icon>
  );
}

function SystemIcon() {
  return (
    <Icon size={13} box={14} stroke={1.4}>
      <circle cx="7" cy="7" r="5.2" />
      <path d="M7 1.8a5.2 5.2 0 0 1 0 10.4Z" fill="currentColor" />
    </Icon>
  );
}

export function ThemeIcon({ theme }: { theme: Theme }) {
  return theme === 'light' ? <SunIcon /> : theme === 'dark' ? <MoonIcon /> : <SystemIcon />;
}

export function RefreshIcon() {
  return (
    <Icon size={14} box={14} stroke={1.6}>
      <path d="M12 7a5 5 0 1 1-1.6-3.7" />
      <path d="M10.9 1.6v2.5H8.4" />
    </Icon>
  );
}

export function CopyIcon() {
  return (
    <Icon size={12} box={14} stroke={1.4}>
      <rect x="4.6" y="4.6" width="7.4" height="7.4" rx="1.6" />
      <path d="M9.4 4.6V3.6A1.6 1.6 0 0 0 7.8 2H3.6A1.6 1.6 0 0 0 2 3.6v4.2a1.6 1.6 0 0 0 1.6 1.6h1" />
    </Icon>
  );
}

export function CopiedIcon() {
  return (
    <Icon size={12} box={14} stroke={1.6}>
      <path d="m2.8 7.4 2.8 2.8 5.6-6" />
    </Icon>
  );
}
