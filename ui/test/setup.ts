import { cleanup } from '@testing-library/preact';
import { afterEach, beforeEach } from 'vitest';
import { fake } from './fakeBridge';

beforeEach(() => {
  fake.reset();
  localStorage.clear();
});

afterEach(() => {
  cleanup();
});
